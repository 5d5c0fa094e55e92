#include "platform/jws/keys.h"

#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include <cstring>

#include "platform/jws/base64.h"
#include "platform/jws/openssl_util.h"

namespace zv::platform::jws {

namespace internal {

Error OpensslError(std::string_view what, ErrorKind kind) {
  unsigned long code = 0;
  unsigned long last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  std::string text(what);
  if (last != 0) {
    const char* reason = ERR_reason_error_string(last);
    if (reason != nullptr) {
      text += ": ";
      text += reason;
    }
  }
  return Error(std::move(text), kind);
}

}  // namespace internal

using internal::BioPtr;
using internal::OpensslError;
using internal::PkeyPtr;
using internal::X509Ptr;

struct Key::State {
  KeyType type = KeyType::kHmac;
  std::string secret;
  EVP_PKEY* pkey = nullptr;
  bool has_private = false;

  ~State() {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    EVP_PKEY_free(pkey);
  }
};

namespace {

Error Invalid(std::string text) { return Error(std::move(text), ErrorKind::kInvalidArgument); }

const std::string kEmpty;

// Runs an i2d_* encoder into a string.
template <class F>
Result<std::string> ToDer(F&& encode, std::string_view what) {
  unsigned char* buf = nullptr;
  const int n = encode(&buf);
  if (n < 0 || buf == nullptr) return Fail(OpensslError(what));
  std::string out(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  OPENSSL_clear_free(buf, static_cast<size_t>(n));
  return out;
}

Result<Key> ParseCertificateKey(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return Fail(OpensslError("x509: malformed certificate"));
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Fail(Invalid("x509: trailing data after certificate"));
  }
  EVP_PKEY* pkey = X509_get_pubkey(cert.get());
  if (pkey == nullptr) return Fail(OpensslError("x509: unreadable public key"));
  return Key::FromPkey(pkey, false);
}

Result<Key> ParsePkcs1PublicKey(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* pkey = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
  if (pkey == nullptr) return Fail(OpensslError("malformed RSA public key"));
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    EVP_PKEY_free(pkey);
    return Fail(Invalid("trailing data after RSA public key"));
  }
  return Key::FromPkey(pkey, false);
}

}  // namespace

std::string_view KeyTypeName(KeyType type) {
  switch (type) {
    case KeyType::kHmac:
      return "HMAC";
    case KeyType::kRsa:
      return "RSA";
    case KeyType::kEc:
      return "EC";
  }
  return "unknown";
}

Result<Key> Key::Hmac(std::string secret) {
  if (secret.empty()) return Fail(Invalid("HMAC key is empty"));
  auto state = std::make_shared<State>();
  state->type = KeyType::kHmac;
  state->secret = std::move(secret);
  state->has_private = true;
  return Key(std::move(state));
}

Result<Key> Key::FromPkey(EVP_PKEY* pkey, bool has_private) {
  PkeyPtr owned(pkey);
  if (pkey == nullptr) return Fail(Invalid("no key"));
  auto state = std::make_shared<State>();
  if (EVP_PKEY_is_a(pkey, "RSA")) {
    state->type = KeyType::kRsa;
  } else if (EVP_PKEY_is_a(pkey, "EC")) {
    state->type = KeyType::kEc;
  } else {
    const char* name = EVP_PKEY_get0_type_name(pkey);
    return Fail(Invalid(std::string("unsupported key type: ") + (name != nullptr ? name : "unknown")));
  }
  state->pkey = owned.release();
  state->has_private = has_private;
  return Key(std::move(state));
}

KeyType Key::Type() const { return state_->type; }
bool Key::HasPrivate() const { return state_->has_private; }
const std::string& Key::Secret() const { return state_->type == KeyType::kHmac ? state_->secret : kEmpty; }
EVP_PKEY* Key::Pkey() const { return state_->pkey; }

int Key::Bits() const {
  if (state_->type == KeyType::kHmac) return static_cast<int>(state_->secret.size() * 8);
  return EVP_PKEY_get_bits(state_->pkey);
}

Result<Curve> Key::EcCurve() const {
  if (state_->type != KeyType::kEc) return Fail(Invalid("not an EC key"));
  char name[80] = {0};
  size_t len = 0;
  if (EVP_PKEY_get_group_name(state_->pkey, name, sizeof name, &len) != 1) {
    return Fail(OpensslError("EC key without a named curve"));
  }
  int nid = EC_curve_nist2nid(name);
  if (nid == NID_undef) nid = OBJ_sn2nid(name);
  switch (nid) {
    case NID_X9_62_prime256v1:
      return Curve::kP256;
    case NID_secp384r1:
      return Curve::kP384;
    case NID_secp521r1:
      return Curve::kP521;
    default:
      return Fail(Invalid(std::string("unsupported curve: ") + name));
  }
}

Result<Key> Key::Public() const {
  if (state_->type == KeyType::kHmac) return Fail(Invalid("an HMAC key has no public half"));
  if (!state_->has_private) return *this;
  auto der = PublicKeyDer();
  if (!der) return Fail(der.error());
  return ParsePublicKeyDer(*der);
}

Result<std::string> Key::PublicKeyDer() const {
  if (state_->type == KeyType::kHmac) return Fail(Invalid("an HMAC key has no public half"));
  return ToDer([&](unsigned char** out) { return i2d_PUBKEY(state_->pkey, out); }, "encoding public key");
}

Result<std::string> Key::PublicKeyPem() const {
  auto der = PublicKeyDer();
  if (!der) return der;
  return PemEncode("PUBLIC KEY", *der);
}

Result<std::string> Key::PrivateKeyDer() const {
  if (state_->type == KeyType::kHmac || !state_->has_private) return Fail(Invalid("not a private RSA or EC key"));
  return ToDer([&](unsigned char** out) { return i2d_PrivateKey(state_->pkey, out); }, "encoding private key");
}

Result<std::string> Key::PrivateKeyPem() const {
  auto der = PrivateKeyDer();
  if (!der) return der;
  std::string pem = PemEncode(state_->type == KeyType::kRsa ? "RSA PRIVATE KEY" : "EC PRIVATE KEY", *der);
  OPENSSL_cleanse(der->data(), der->size());
  return pem;
}

Result<std::string> Key::PrivateKeyPkcs8Der() const {
  if (state_->type == KeyType::kHmac || !state_->has_private) return Fail(Invalid("not a private RSA or EC key"));
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(state_->pkey);
  if (p8 == nullptr) return Fail(OpensslError("encoding private key"));
  auto der = ToDer([&](unsigned char** out) { return i2d_PKCS8_PRIV_KEY_INFO(p8, out); }, "encoding private key");
  PKCS8_PRIV_KEY_INFO_free(p8);
  return der;
}

Result<Key> GenerateRsaKey(int bits) {
  if (bits < 1024) return Fail(Invalid("RSA key size below 1024 bits"));
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
  if (pkey == nullptr) return Fail(OpensslError("generating RSA key", ErrorKind::kUnknown));
  return Key::FromPkey(pkey, true);
}

Result<Key> GenerateEcKey(Curve curve) {
  const char* name = curve == Curve::kP256 ? "P-256" : curve == Curve::kP384 ? "P-384" : "P-521";
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", name);
  if (pkey == nullptr) return Fail(OpensslError("generating EC key", ErrorKind::kUnknown));
  return Key::FromPkey(pkey, true);
}

std::string PemEncode(std::string_view type, std::string_view der) {
  const std::string body = Base64StdEncode(der);
  std::string out;
  out.reserve(body.size() + body.size() / 64 + 2 * type.size() + 40);
  out += "-----BEGIN ";
  out += type;
  out += "-----\n";
  for (size_t i = 0; i < body.size(); i += 64) {
    out.append(body, i, 64);
    out += '\n';
  }
  out += "-----END ";
  out += type;
  out += "-----\n";
  return out;
}

Result<PemBlock> PemDecode(std::string_view text) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return Fail(OpensslError("reading PEM", ErrorKind::kUnknown));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    return Fail(OpensslError("no PEM block found"));
  }
  PemBlock block;
  block.type = name;
  const bool encrypted = header != nullptr && header[0] != '\0';
  if (!encrypted) block.bytes.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_clear_free(data, static_cast<size_t>(len));
  if (encrypted) return Fail(Invalid("encrypted PEM blocks are not supported"));
  return block;
}

Result<Key> ParsePublicKeyDer(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (pkey == nullptr) return Fail(OpensslError("malformed public key"));
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    EVP_PKEY_free(pkey);
    return Fail(Invalid("trailing data after public key"));
  }
  return Key::FromPkey(pkey, false);
}

Result<Key> ParsePublicKeyPem(std::string_view pem) {
  auto block = PemDecode(pem);
  if (!block) return Fail(block.error());
  if (block->type == "PUBLIC KEY") return ParsePublicKeyDer(block->bytes);
  if (block->type == "RSA PUBLIC KEY") return ParsePkcs1PublicKey(block->bytes);
  if (block->type == "CERTIFICATE") return ParseCertificateKey(block->bytes);
  return Fail(Invalid("unexpected PEM block for a public key: " + block->type));
}

Result<Key> ParsePrivateKeyDer(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* pkey = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  if (pkey == nullptr) return Fail(OpensslError("malformed private key"));
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    EVP_PKEY_free(pkey);
    return Fail(Invalid("trailing data after private key"));
  }
  return Key::FromPkey(pkey, true);
}

Result<Key> ParsePrivateKeyPem(std::string_view pem) {
  auto block = PemDecode(pem);
  if (!block) return Fail(block.error());
  Result<Key> key = Fail(Invalid("unexpected PEM block for a private key: " + block->type));
  if (block->type == "PRIVATE KEY" || block->type == "RSA PRIVATE KEY" || block->type == "EC PRIVATE KEY") {
    key = ParsePrivateKeyDer(block->bytes);
  }
  OPENSSL_cleanse(block->bytes.data(), block->bytes.size());
  return key;
}

Result<Key> PublicKeyFromCertificateDer(std::string_view der) { return ParseCertificateKey(der); }

Result<Key> PublicKeyFromCertificatePem(std::string_view pem) {
  auto block = PemDecode(pem);
  if (!block) return Fail(block.error());
  if (block->type != "CERTIFICATE") return Fail(Invalid("unexpected PEM block for a certificate: " + block->type));
  return ParseCertificateKey(block->bytes);
}

}  // namespace zv::platform::jws
