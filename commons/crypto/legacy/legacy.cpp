#include "commons/crypto/legacy/legacy.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <re2/re2.h>

#include "commons/crypto/base58/base58.h"
#include "commons/crypto/primitives/cipher.h"
#include "commons/crypto/primitives/encoding.h"
#include "platform/re/re.h"

namespace zv::commons::crypto::legacy {
namespace {

namespace prim = primitives;

// Marks an answer "this value is not in my form": the search goes on.
class EncodingMismatchError : public ErrorDetail {};

Error Mismatch(const Error& cause) {
  return Error(cause.Text()).WithCause(cause).WithDetail(
      std::make_shared<EncodingMismatchError>());
}

Error NotDecoded(const Error& cause) {
  return Mismatch(Error(fmt::format("could not decode value: {}", cause.Text())).WithCause(cause));
}

// A payload that breaks its layout; reported, never read past its end.
Error Fault(std::string_view what) { return Error(fmt::format("could not decrypt: {}", what)); }

Error KeyIdMismatch(std::string_view provided, std::string_view used) {
  return Error(fmt::format("key-id does not match; provided: '{}', used: '{}'", provided, used),
                ErrorKind::kInvalidArgument);
}

std::string_view View(re2::StringPiece piece) { return {piece.data(), piece.size()}; }

// Byte-wise patterns: "." matches any byte but "\n", as on raw text.
std::unique_ptr<const RE2> Compile(std::string_view pattern) {
  return platform::re::MustCompile(pattern, platform::re::Encoding::kLatin1);
}

const RE2& MasterLevelMatcher() {
  static const auto re = Compile(R"(^XK([a-zA-Z0-9]+)$)");
  return *re;
}

const RE2& DotFormatMatcher() {
  static const auto re = Compile(R"(^XK\.([a-zA-Z0-9]+)\.AES128\.([a-zA-Z0-9]+)$)");
  return *re;
}

const RE2& QuillonEncodingMatcher() {
  static const auto re = Compile(R"(^([0-9a-z]{6})\$aes256\$(.+)$)");
  return *re;
}

// Form 2: first 5 characters of the Base58 text of the SHA-256 digest in hex.
std::string DotFormatKeyId(std::string_view key) {
  return base58::Encode(prim::HexEncode(prim::Sha256(key))).substr(0, 5);
}

// Form 3: first 6 hex digits of the SHA-256 of the key written in hex.
std::string QuillonKeyId(std::string_view key) {
  return prim::HexEncode(prim::Sha256(prim::HexEncode(key))).substr(0, 6);
}

// Whether a form 1 or 2 payload has the layout an encryption writes:
// [16][IV: 16 bytes][one or more whole blocks][2 ignored bytes]. Clear texts
// made of Base58 letters decode to bytes too; only this layout tells them
// apart from a value that was really encrypted.
bool IsCbcPayload(std::string_view payload) {
  constexpr size_t kBlock = prim::kAesBlockSize;
  if (payload.size() < 1 + 2 * kBlock + 2) return false;
  if (static_cast<unsigned char>(payload[0]) != kBlock) return false;
  return (payload.size() - 1 - kBlock - 2) % kBlock == 0;
}

// Removes what an older writer put after the plaintext: either zero fill
// (already cut with the zero bytes at the ends) or PKCS#7 padding. A wrong
// key leaves random bytes here, so any other ending is refused: that is what
// tells a failed decryption from a plaintext.
bool StripPadding(std::string& data, bool zero_filled) {
  if (zero_filled) return true;
  if (data.empty()) return false;
  size_t pad = static_cast<unsigned char>(data.back());
  if (pad == 0 || pad > prim::kAesBlockSize || pad > data.size()) return false;
  for (size_t i = data.size() - pad; i < data.size(); ++i) {
    if (static_cast<unsigned char>(data[i]) != pad) return false;
  }
  data.resize(data.size() - pad);
  return true;
}

// Decrypts a form 1 or 2 payload: [n][IV: n bytes][ciphertext][2 ignored bytes].
Result<std::string> DecryptCbcPayload(std::string_view payload, std::string_view key) {
  if (payload.empty()) return Fail(Fault("empty payload"));
  size_t n = static_cast<unsigned char>(payload[0]);
  if (payload.size() < n) return Fail(Error("cipher is too short"));
  if (payload.size() < 1 + n + 2) {
    return Fail(Fault(fmt::format("payload of {} bytes is too short for an IV of {} bytes",
                                  payload.size(), n)));
  }
  if (n == 0) return Fail(Fault("IV length is 0"));
  std::string_view iv = payload.substr(1, n);
  std::string_view ciphertext = payload.substr(1 + n, payload.size() - 3 - n);
  if (ciphertext.size() % n != 0) {
    return Fail(Error("cipher is not a multiple of the block size"));
  }
  if (auto st = prim::CheckAesKey(key); !st) return Fail(st.error());
  if (n != prim::kAesBlockSize) {
    return Fail(Fault(fmt::format("IV length {} is not the AES block size", n)));
  }
  auto plain = prim::AesCbcDecryptBlocks(key, iv, ciphertext);
  if (!plain) return Fail(Fault(plain.error().Text()));

  // Zero bytes at both ends are dropped, then the padding.
  std::string& data = *plain;
  size_t begin = data.find_first_not_of('\0');
  if (begin == std::string::npos) {
    OPENSSL_cleanse(data.data(), data.size());
    return Fail(Fault("nothing left after trimming zero bytes"));
  }
  size_t end = data.find_last_not_of('\0') + 1;
  const bool zero_filled = end < data.size();
  std::string result = data.substr(begin, end - begin);
  OPENSSL_cleanse(data.data(), data.size());
  if (!StripPadding(result, zero_filled)) {
    OPENSSL_cleanse(result.data(), result.size());
    return Fail(Fault("invalid padding (wrong key or damaged value)"));
  }
  return result;
}

class Decryptor {
 public:
  virtual ~Decryptor() = default;
  // The plaintext, an error, or an error carrying EncodingMismatchError when
  // the value is not in this decryptor's form.
  virtual Result<std::string> Decrypt(std::string_view value, std::string_view key) const = 0;
};

class LegacyCryptoMasterLevelDecryptor final : public Decryptor {
 public:
  Result<std::string> Decrypt(std::string_view value, std::string_view key) const override {
    re2::StringPiece encoded;
    if (!RE2::FullMatch(value, MasterLevelMatcher(), &encoded)) {
      return Fail(Mismatch(Error("value does not match the master-level form")));
    }
    auto payload = base58::Decode(View(encoded));
    if (!payload) return Fail(NotDecoded(payload.error()));
    // Without a key id, the layout alone says whether this was encrypted.
    if (!IsCbcPayload(*payload)) return Fail(Mismatch(Error("payload does not have the master-level layout")));
    return DecryptCbcPayload(*payload, key);
  }
};

class LegacyCryptoDotFormatDecryptor final : public Decryptor {
 public:
  Result<std::string> Decrypt(std::string_view value, std::string_view key) const override {
    re2::StringPiece key_id;
    re2::StringPiece encoded;
    if (!RE2::FullMatch(value, DotFormatMatcher(), &key_id, &encoded)) {
      return Fail(Mismatch(Error("value does not match the dot form")));
    }
    auto payload = base58::Decode(View(encoded));
    if (!payload) return Fail(NotDecoded(payload.error()));
    std::string own_id = DotFormatKeyId(key);
    // Encrypted when its layout or its key id says so; neither is a clear text.
    if (own_id != View(key_id) && !IsCbcPayload(*payload)) {
      return Fail(Mismatch(Error("payload does not have the dot form's layout")));
    }
    if (own_id != View(key_id)) return Fail(KeyIdMismatch(own_id, key_id));
    return DecryptCbcPayload(*payload, key);
  }
};

class LegacyQuillonDecryptor final : public Decryptor {
 public:
  Result<std::string> Decrypt(std::string_view value, std::string_view key) const override {
    re2::StringPiece key_id;
    re2::StringPiece encoded;
    if (!RE2::FullMatch(value, QuillonEncodingMatcher(), &key_id, &encoded)) {
      return Fail(Mismatch(Error("value does not match the quillon form")));
    }
    auto payload = prim::Base64UrlDecode(View(encoded), /*padded=*/true);
    if (!payload) return Fail(NotDecoded(payload.error()));
    std::string own_id = QuillonKeyId(key);
    if (own_id != View(key_id) && payload->size() < prim::kGcmNonceSize + prim::kGcmTagSize) {
      return Fail(Mismatch(Error("payload is too short for the quillon form")));
    }
    if (own_id != View(key_id)) return Fail(KeyIdMismatch(own_id, key_id));
    if (auto st = prim::CheckAesKey(key); !st) return Fail(st.error());
    std::string_view data = *payload;
    if (data.size() < prim::kGcmNonceSize) return Fail(Error("encrypted data too short"));
    return prim::AesGcmOpen(key, data.substr(0, prim::kGcmNonceSize),
                            data.substr(prim::kGcmNonceSize));
  }
};

// The fixed search order.
const std::array<const Decryptor*, 3>& Decryptors() {
  static const LegacyCryptoMasterLevelDecryptor master_level;
  static const LegacyCryptoDotFormatDecryptor dot_format;
  static const LegacyQuillonDecryptor quillon;
  static const std::array<const Decryptor*, 3> all = {&master_level, &dot_format, &quillon};
  return all;
}

}  // namespace

Result<std::string> Decrypt(std::string_view value, std::string_view key) {
  for (const Decryptor* d : Decryptors()) {
    auto result = d->Decrypt(value, key);
    if (result || result.error().As<EncodingMismatchError>() == nullptr) return result;
  }
  const std::string message = "matching decryptor not found";
  return Fail(Error(message, ErrorKind::kInvalidArgument)
                  .WithDetail(std::make_shared<NotLegacyEncodedEncryptionErr>(message)));
}

}  // namespace zv::commons::crypto::legacy
