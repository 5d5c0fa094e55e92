#include "commons/crypto/crypto.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <re2/re2.h>

#include "commons/crypto/legacy/legacy.h"
#include "commons/crypto/primitives/cipher.h"
#include "commons/crypto/primitives/encoding.h"
#include "platform/re/re.h"

namespace zv::commons::crypto {
namespace {

namespace prim = primitives;

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

std::string_view View(re2::StringPiece piece) { return {piece.data(), piece.size()}; }

// Byte-wise patterns: "." matches any byte but "\n", as on raw text.
std::unique_ptr<const RE2> Compile(std::string_view pattern) {
  return platform::re::MustCompile(pattern, platform::re::Encoding::kLatin1);
}

const RE2& EncodingMatcher() {
  static const auto re = Compile(fmt::format(R"(^({})\.({})\.({})$)", "[0-9a-z]{6}", "[0-9a-z]+",
                                             "[0-9a-zA-Z-_]+"));
  return *re;
}

const RE2& AlgoMatcher() {
  static const auto re = Compile("^[0-9a-z]+$");
  return *re;
}

// The key size an algorithm requires, checked against the key's bytes.
Status CheckKey(std::string_view algo, const SecretKey& key) {
  size_t expected = 0;
  if (algo == kAesGcm128) {
    expected = 128;
  } else if (algo == kAesGcm256) {
    expected = 256;
  } else {
    return Fail(Error(fmt::format("unexpected algorythm: {}", algo), ErrorKind::kInvalidArgument));
  }
  size_t got = key.Value().size() * 8;
  if (got != expected) {
    return Fail(Error(fmt::format("key bit size does not match expectation. expected: {}, got: {}",
                                  expected, got),
                      ErrorKind::kInvalidArgument));
  }
  return Ok();
}

class Encryptor {
 public:
  virtual ~Encryptor() = default;
  virtual Result<std::string> Decrypt(std::string_view data, std::string_view algo,
                                      const SecretKey& key) const = 0;
  virtual Result<std::string> Encrypt(std::string_view data, std::string_view algo,
                                      const SecretKey& key) const = 0;
};

// Payload: nonce, then ciphertext and tag as sealed.
class AesGcmEncryptor final : public Encryptor {
 public:
  Result<std::string> Decrypt(std::string_view data, std::string_view algo,
                              const SecretKey& key) const override {
    if (auto st = CheckKey(algo, key); !st) return Fail(st.error());
    if (data.size() < prim::kGcmNonceSize) return Fail(Error("ciphertext too short"));
    return prim::AesGcmOpen(key.Value(), data.substr(0, prim::kGcmNonceSize),
                            data.substr(prim::kGcmNonceSize));
  }

  Result<std::string> Encrypt(std::string_view data, std::string_view algo,
                              const SecretKey& key) const override {
    if (auto st = CheckKey(algo, key); !st) return Fail(st.error());
    auto nonce = prim::RandomBytes(prim::kGcmNonceSize);
    if (!nonce) return Fail(nonce.error());
    auto sealed = prim::AesGcmSeal(key.Value(), *nonce, data);
    if (!sealed) return Fail(sealed.error());
    return *nonce + *sealed;
  }
};

using Registry = std::map<std::string, std::shared_ptr<const Encryptor>, std::less<>>;

void Register(Registry& registry, std::string_view algo, std::shared_ptr<const Encryptor> e) {
  if (!registry.emplace(std::string(algo), std::move(e)).second) {
    Die(fmt::format("there is already an encryptor registered for algo: {}", algo));
  }
}

const Registry& Encryptors() {
  static const Registry registry = [] {
    Registry r;
    auto gcm = std::make_shared<const AesGcmEncryptor>();
    Register(r, kAesGcm128, gcm);
    Register(r, kAesGcm256, gcm);
    return r;
  }();
  return registry;
}

Result<const Encryptor*> Lookup(std::string_view algo) {
  const Registry& registry = Encryptors();
  auto it = registry.find(algo);
  if (it == registry.end()) {
    return Fail(Error(fmt::format("encryption algorithm not supported: {}", algo),
                      ErrorKind::kInvalidArgument));
  }
  return it->second.get();
}

struct DecodedEncryption {
  std::string key_id;
  std::string algo;
  std::string value;  // the payload bytes
};

Result<std::string> EncodeEncryption(const SecretKey& key, std::string_view algo,
                                     std::string_view payload) {
  if (!RE2::FullMatch(algo, AlgoMatcher())) {
    return Fail(Error(fmt::format("invalid algorithm: {}", algo), ErrorKind::kInvalidArgument));
  }
  return fmt::format("{}.{}.{}", key.Id(), algo, prim::Base64UrlEncode(payload, false));
}

Result<DecodedEncryption> DecodeEncryption(std::string_view text) {
  re2::StringPiece key_id;
  re2::StringPiece algo;
  re2::StringPiece payload;
  if (!RE2::FullMatch(text, EncodingMatcher(), &key_id, &algo, &payload)) {
    return Fail(Error("encoded data is not in the expected format"));
  }
  auto bytes = prim::Base64UrlDecode(View(payload), /*padded=*/false);
  if (!bytes) {
    return Fail(Error(fmt::format("could not decode value: {}", bytes.error().Text()))
                    .WithCause(bytes.error()));
  }
  // A clear text such as "abcdef.x.y" fits the pattern: only a known
  // algorithm with room for nonce and tag makes it an encrypted value.
  if (!Encryptors().contains(View(algo)) || bytes->size() < prim::kGcmNonceSize + prim::kGcmTagSize) {
    return Fail(Error("encoded data is not in the expected format"));
  }
  return DecodedEncryption{std::string(View(key_id)), std::string(View(algo)), std::move(*bytes)};
}

Result<std::string> DecryptLegacy(std::string_view value, const SecretKey& key) {
  auto plain = legacy::Decrypt(value, key.Value());
  if (plain) return plain;
  const Error& err = plain.error();
  if (err.As<legacy::NotLegacyEncodedEncryptionErr>() != nullptr) {
    const std::string message =
        "could not decode value (including legacy encodings), probably not encrypted";
    return Fail(Error(message, ErrorKind::kInvalidArgument)
                    .WithDetail(std::make_shared<NotEncodedEncryptionErr>(message)));
  }
  return Fail(Error(fmt::format("could not decrypt legacy encrypted value; cause: {}", err.Text()))
                  .WithCause(err));
}

}  // namespace

Result<std::string> Encrypt(std::string_view value, std::string_view algo, const SecretKey& key) {
  auto encryptor = Lookup(algo);
  if (!encryptor) return Fail(encryptor.error());
  auto payload = (*encryptor)->Encrypt(value, algo, key);
  if (!payload) return Fail(payload.error());
  return EncodeEncryption(key, algo, *payload);
}

Result<std::string> Decrypt(std::string_view value, const SecretKey& key) {
  auto decoded = DecodeEncryption(value);
  if (!decoded) return DecryptLegacy(value, key);  // the decoding error says nothing useful
  std::string own_id = key.Id();
  if (own_id != decoded->key_id) {
    return Fail(Error(fmt::format("key-id does not match; provided: '{}', used: '{}'", own_id,
                                  decoded->key_id),
                      ErrorKind::kInvalidArgument));
  }
  auto encryptor = Lookup(decoded->algo);
  if (!encryptor) return Fail(encryptor.error());
  return (*encryptor)->Decrypt(decoded->value, decoded->algo, key);
}

Result<EncryptFunc> EncryptFuncBySecretKey(SecretKeyPtr key) {
  const auto* sized = dynamic_cast<const HasBitSize*>(key.get());
  if (sized == nullptr) {
    return Fail(Error("provided secret key is unsupported", ErrorKind::kInvalidArgument));
  }
  std::string_view algo;
  switch (sized->BitSize()) {
    case 128: algo = kAesGcm128; break;
    case 256: algo = kAesGcm256; break;
    default:
      return Fail(Error(fmt::format("secret key has unsupported bit size: {}", sized->BitSize()),
                        ErrorKind::kInvalidArgument));
  }
  EncryptFunc fn = [key = std::move(key), algo](std::string_view text) {
    return Encrypt(text, algo, *key);
  };
  return fn;
}

Result<std::string> EncryptWithSecretKey(std::string_view text, const SecretKeyGetter& getter) {
  if (text.empty()) return std::string();
  auto key = getter();
  if (!key) return Fail(key.error());
  auto encrypt = EncryptFuncBySecretKey(*key);
  if (!encrypt) return Fail(encrypt.error());
  return (*encrypt)(text);
}

Result<std::string> DecryptWithSecretKey(std::string_view text, const SecretKeyGetter& getter) {
  if (text.empty()) return std::string();
  auto key = getter();
  if (!key) return Fail(key.error());
  if (!*key) return Fail(Error("provided secret key is unsupported"));
  return Decrypt(text, **key);
}

}  // namespace zv::commons::crypto
