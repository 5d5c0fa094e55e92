#include "platform/jws/jws.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "platform/format/format.h"
#include "platform/jws/base64.h"
#include "platform/jws/openssl_util.h"
#include "platform/strings/strings.h"

namespace zv::platform::jws {

using internal::MdCtxPtr;
using internal::OpensslError;
using ordered_json = nlohmann::ordered_json;

namespace {

struct AlgInfo {
  Algorithm alg;
  std::string_view name;
  KeyType key_type;
  const EVP_MD* (*md)();
  Curve curve;      // EC only
  size_t ec_size;   // bytes of r and of s, EC only
};

constexpr AlgInfo kAlgs[] = {
    {Algorithm::kHS256, "HS256", KeyType::kHmac, EVP_sha256, Curve::kP256, 0},
    {Algorithm::kHS384, "HS384", KeyType::kHmac, EVP_sha384, Curve::kP256, 0},
    {Algorithm::kHS512, "HS512", KeyType::kHmac, EVP_sha512, Curve::kP256, 0},
    {Algorithm::kRS256, "RS256", KeyType::kRsa, EVP_sha256, Curve::kP256, 0},
    {Algorithm::kRS384, "RS384", KeyType::kRsa, EVP_sha384, Curve::kP256, 0},
    {Algorithm::kRS512, "RS512", KeyType::kRsa, EVP_sha512, Curve::kP256, 0},
    {Algorithm::kES256, "ES256", KeyType::kEc, EVP_sha256, Curve::kP256, 32},
    {Algorithm::kES384, "ES384", KeyType::kEc, EVP_sha384, Curve::kP384, 48},
    {Algorithm::kES512, "ES512", KeyType::kEc, EVP_sha512, Curve::kP521, 66},
};

const AlgInfo& Info(Algorithm alg) {
  for (const auto& a : kAlgs) {
    if (a.alg == alg) return a;
  }
  return kAlgs[0];  // unreachable: every enumerator is in the table
}

Error Malformed(std::string detail) {
  return Error("token is malformed: " + detail, ErrorKind::kInvalidArgument).WithCause(ErrTokenMalformed());
}

Error Unverifiable(std::string detail) {
  return Error("token is unverifiable: " + detail, ErrorKind::kInvalidArgument).WithCause(ErrTokenUnverifiable());
}

// nlohmann's message without its "[json.exception...] " prefix.
std::string JsonMessage(const std::exception& e) {
  std::string_view text = e.what();
  if (!text.empty() && text.front() == '[') {
    const auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// Objects and arrays nested deeper than this are refused: writing or
// comparing a value recurses once per level.
constexpr int kMaxJsonDepth = 64;

// A JSON object whose member names are unique at every level: a repeated
// "alg" must not mean one thing to us and another to the signer.
Result<ordered_json> ParseObject(std::string_view text, std::string_view what) {
  std::vector<std::set<std::string>> seen;
  bool duplicate = false;
  int depth = 0;
  bool too_deep = false;
  ordered_json::parser_callback_t cb = [&](int, ordered_json::parse_event_t event, ordered_json& parsed) {
    switch (event) {
      case ordered_json::parse_event_t::object_start:
        seen.emplace_back();
        too_deep = too_deep || ++depth > kMaxJsonDepth;
        break;
      case ordered_json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        --depth;
        break;
      case ordered_json::parse_event_t::array_start:
        too_deep = too_deep || ++depth > kMaxJsonDepth;
        break;
      case ordered_json::parse_event_t::array_end:
        --depth;
        break;
      case ordered_json::parse_event_t::key:
        if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second) duplicate = true;
        break;
      default:
        break;
    }
    return true;
  };
  ordered_json value;
  try {
    value = ordered_json::parse(text.begin(), text.end(), cb);
  } catch (const std::exception& e) {
    return Fail(Malformed(format::Sprintf("could not JSON decode %s: %s", what, JsonMessage(e))));
  }
  if (!value.is_object()) return Fail(Malformed(format::Sprintf("%s is not a JSON object", what)));
  if (duplicate) return Fail(Malformed(format::Sprintf("%s repeats a member name", what)));
  if (too_deep) return Fail(Malformed(format::Sprintf("%s nests deeper than %d levels", what, kMaxJsonDepth)));
  return value;
}

std::string Dump(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

Result<std::string> Hmac(const AlgInfo& info, std::string_view input, const Key& key) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const std::string& secret = key.Secret();
  if (HMAC(info.md(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(input.data()), input.size(), out, &len) == nullptr) {
    return Fail(OpensslError("HMAC failed", ErrorKind::kUnknown));
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

Result<std::string> DigestSign(const AlgInfo& info, std::string_view input, const Key& key) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, info.md(), nullptr, key.Pkey()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return Fail(OpensslError("signing failed", ErrorKind::kUnknown));
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return Fail(OpensslError("signing failed", ErrorKind::kUnknown));
  }
  sig.resize(len);
  return sig;
}

bool DigestVerify(const AlgInfo& info, std::string_view input, std::string_view sig, const Key& key) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  const bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, info.md(), nullptr, key.Pkey()) == 1 &&
                  EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                   reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  ERR_clear_error();
  return ok;
}

// ECDSA: OpenSSL speaks DER, JWS the two coordinates side by side.
Result<std::string> DerToRaw(std::string_view der, size_t size) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (sig == nullptr) return Fail(OpensslError("signing failed", ErrorKind::kUnknown));
  std::string raw(2 * size, '\0');
  const bool ok = BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()),
                               static_cast<int>(size)) == static_cast<int>(size) &&
                  BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + size,
                               static_cast<int>(size)) == static_cast<int>(size);
  ECDSA_SIG_free(sig);
  if (!ok) return Fail(OpensslError("signing failed", ErrorKind::kUnknown));
  return raw;
}

std::optional<std::string> RawToDer(std::string_view raw, size_t size) {
  if (raw.size() != 2 * size) return std::nullopt;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(size), nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + size, static_cast<int>(size), nullptr);
  if (sig == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    ERR_clear_error();
    return std::nullopt;
  }
  unsigned char* buf = nullptr;
  const int n = i2d_ECDSA_SIG(sig, &buf);
  ECDSA_SIG_free(sig);
  if (n <= 0) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::string der(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return der;
}

// Whether `key` may sign or verify with `info`; the reason when not.
std::optional<std::string> Unfit(const AlgInfo& info, const Key& key) {
  if (key.Type() != info.key_type) {
    return format::Sprintf("algorithm %q cannot be used with an %s key", info.name, KeyTypeName(key.Type()));
  }
  if (info.key_type == KeyType::kEc) {
    auto curve = key.EcCurve();
    if (!curve || *curve != info.curve) {
      return format::Sprintf("algorithm %q cannot be used with a key on another curve", info.name);
    }
  }
  return std::nullopt;
}

}  // namespace

const Error& ErrTokenMalformed() {
  static const Error e("token is malformed", ErrorKind::kInvalidArgument);
  return e;
}
const Error& ErrTokenUnverifiable() {
  static const Error e("token is unverifiable", ErrorKind::kInvalidArgument);
  return e;
}
const Error& ErrTokenSignatureInvalid() {
  static const Error e("token signature is invalid", ErrorKind::kInvalidArgument);
  return e;
}

std::string_view AlgorithmName(Algorithm alg) { return Info(alg).name; }

std::optional<Algorithm> AlgorithmFromName(std::string_view name) {
  for (const auto& a : kAlgs) {
    if (a.name == name) return a.alg;
  }
  return std::nullopt;
}

KeyType KeyTypeOf(Algorithm alg) { return Info(alg).key_type; }

Result<Token> Parse(std::string_view compact) {
  const auto first = compact.find('.');
  const auto second = first == std::string_view::npos ? first : compact.find('.', first + 1);
  if (second == std::string_view::npos || compact.find('.', second + 1) != std::string_view::npos) {
    return Fail(Malformed("token contains an invalid number of segments"));
  }
  const std::string_view header_part = compact.substr(0, first);
  const std::string_view claims_part = compact.substr(first + 1, second - first - 1);
  const std::string_view sig_part = compact.substr(second + 1);

  Token token;
  auto header_text = Base64UrlDecode(header_part);
  if (!header_text) return Fail(Malformed("could not base64 decode header: " + header_text.error().Text()));
  auto header = ParseObject(*header_text, "header");
  if (!header) return Fail(header.error());
  auto claims_text = Base64UrlDecode(claims_part);
  if (!claims_text) return Fail(Malformed("could not base64 decode claims: " + claims_text.error().Text()));
  auto claims = ParseObject(*claims_text, "claims");
  if (!claims) return Fail(claims.error());
  auto sig = Base64UrlDecode(sig_part);
  if (!sig) return Fail(Malformed("could not base64 decode signature: " + sig.error().Text()));

  token.header = std::move(*header);
  token.claims = std::move(*claims);
  token.raw = std::string(compact);
  token.signing_input = std::string(compact.substr(0, second));
  token.signature_part = std::string(sig_part);
  token.signature = std::move(*sig);
  return token;
}

Status VerifySignature(const Token& token, const Key& key, const Algorithms& allowed) {
  if (token.header.contains("crit")) return Fail(Unverifiable("critical header extensions are not supported"));
  const auto it = token.header.find("alg");
  if (it == token.header.end() || !it->is_string()) return Fail(Unverifiable("header has no \"alg\""));
  const std::string& name = it->get_ref<const std::string&>();
  const auto alg = AlgorithmFromName(name);
  if (!alg) {
    if (strings::EqualFoldAscii(name, "none")) return Fail(Unverifiable("algorithm \"none\" is not allowed"));
    return Fail(Unverifiable(format::Sprintf("signing method %q is not supported", name)));
  }
  if (std::find(allowed.begin(), allowed.end(), *alg) == allowed.end()) {
    return Fail(Unverifiable(format::Sprintf("algorithm %q is not allowed", name)));
  }
  const AlgInfo& info = Info(*alg);
  if (auto reason = Unfit(info, key)) return Fail(Unverifiable(*reason));

  bool ok = false;
  switch (info.key_type) {
    case KeyType::kHmac: {
      auto mac = Hmac(info, token.signing_input, key);
      if (!mac) return Fail(mac.error());
      ok = mac->size() == token.signature.size() &&
           CRYPTO_memcmp(mac->data(), token.signature.data(), mac->size()) == 0;
      OPENSSL_cleanse(mac->data(), mac->size());
      break;
    }
    case KeyType::kRsa:
      ok = DigestVerify(info, token.signing_input, token.signature, key);
      break;
    case KeyType::kEc: {
      auto der = RawToDer(token.signature, info.ec_size);
      ok = der.has_value() && DigestVerify(info, token.signing_input, *der, key);
      break;
    }
  }
  if (!ok) return Fail(ErrTokenSignatureInvalid());
  return Ok();
}

Result<Token> ParseAndVerify(std::string_view compact, const Key& key, const Algorithms& allowed) {
  auto token = Parse(compact);
  if (!token) return token;
  if (auto st = VerifySignature(*token, key, allowed); !st) return Fail(st.error());
  return token;
}

Result<std::string> SignBytes(Algorithm alg, std::string_view input, const Key& key) {
  const AlgInfo& info = Info(alg);
  if (auto reason = Unfit(info, key)) return Fail(Error(*reason, ErrorKind::kInvalidArgument));
  if (!key.HasPrivate()) return Fail(Error("signing needs a private key", ErrorKind::kInvalidArgument));
  switch (info.key_type) {
    case KeyType::kHmac:
      return Hmac(info, input, key);
    case KeyType::kRsa:
      return DigestSign(info, input, key);
    case KeyType::kEc: {
      auto der = DigestSign(info, input, key);
      if (!der) return der;
      return DerToRaw(*der, info.ec_size);
    }
  }
  return Fail(Error("unknown key type", ErrorKind::kInvalidArgument));
}

Result<std::string> Sign(const ordered_json& header, const ordered_json& claims, const Key& key) {
  if (!header.is_object() || !claims.is_object()) {
    return Fail(Error("header and claims must be JSON objects", ErrorKind::kInvalidArgument));
  }
  const auto it = header.find("alg");
  if (it == header.end() || !it->is_string()) {
    return Fail(Error("header has no \"alg\"", ErrorKind::kInvalidArgument));
  }
  const auto alg = AlgorithmFromName(it->get_ref<const std::string&>());
  if (!alg) {
    return Fail(Error(format::Sprintf("signing method %q is not supported", it->get_ref<const std::string&>()),
                      ErrorKind::kInvalidArgument));
  }
  std::string token = Base64UrlEncode(Dump(header));
  token += '.';
  token += Base64UrlEncode(Dump(claims));
  auto sig = SignBytes(*alg, token, key);
  if (!sig) return Fail(sig.error());
  token += '.';
  token += Base64UrlEncode(*sig);
  return token;
}

Result<std::string> Sign(Algorithm alg, const ordered_json& claims, const Key& key) {
  ordered_json header = ordered_json::object();
  header["alg"] = std::string(AlgorithmName(alg));
  header["typ"] = "JWT";
  return Sign(header, claims, key);
}

}  // namespace zv::platform::jws
