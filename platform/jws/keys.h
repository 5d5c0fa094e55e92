// Signing and verification keys for JWS: an HMAC secret, or an RSA or EC key
// (public, or private with its public half), with PEM and DER reading and
// writing, key generation, and the public key of an X.509 certificate.
//
// A Key is an immutable handle; copies share the underlying key, and one Key
// may be used from any number of threads at once. Byte strings (secrets, DER)
// are carried in std::string.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace zv::platform::jws {

enum class KeyType { kHmac, kRsa, kEc };

// "HMAC", "RSA" or "EC".
std::string_view KeyTypeName(KeyType type);

// The named elliptic curves that JWS signs with.
enum class Curve { kP256, kP384, kP521 };

class Key {
 public:
  // An HMAC secret. An empty secret is refused: anyone could sign with it.
  static Result<Key> Hmac(std::string secret);

  KeyType Type() const;
  // True for HMAC secrets and for RSA or EC keys holding the private half.
  bool HasPrivate() const;
  // HMAC: the secret's size in bits; RSA: the modulus size; EC: the curve's size.
  int Bits() const;
  // The curve of an EC key; kInvalidArgument for other keys and curves.
  Result<Curve> EcCurve() const;

  // The secret of an HMAC key; empty for other keys.
  const std::string& Secret() const;
  // The OpenSSL key of an RSA or EC key (nullptr for HMAC); owned by the Key.
  EVP_PKEY* Pkey() const;

  // The public half of an RSA or EC key; HMAC keys fail.
  Result<Key> Public() const;

  // SubjectPublicKeyInfo (PKIX) DER of an RSA or EC key.
  Result<std::string> PublicKeyDer() const;
  // PEM block "PUBLIC KEY" of PublicKeyDer().
  Result<std::string> PublicKeyPem() const;
  // The private key in its type's own DER form: PKCS #1 for RSA, SEC 1 for EC.
  Result<std::string> PrivateKeyDer() const;
  // PEM block "RSA PRIVATE KEY" or "EC PRIVATE KEY" of PrivateKeyDer().
  Result<std::string> PrivateKeyPem() const;
  // PKCS #8 DER of the private key.
  Result<std::string> PrivateKeyPkcs8Der() const;

  // Internal: wraps an OpenSSL key (taking ownership). Fails on key types
  // other than RSA and EC.
  static Result<Key> FromPkey(EVP_PKEY* pkey, bool has_private);

 private:
  struct State;
  explicit Key(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

// A new RSA key of `bits` bits (two primes, the system's secure random source).
Result<Key> GenerateRsaKey(int bits);
// A new EC key on `curve`.
Result<Key> GenerateEcKey(Curve curve);

// One PEM block.
struct PemBlock {
  std::string type;   // "CERTIFICATE", "PUBLIC KEY"...
  std::string bytes;  // the DER
};

// The PEM text of one block: 64 Base64 characters per line, no headers. An
// empty `der` gives the two marker lines alone.
std::string PemEncode(std::string_view type, std::string_view der);
// The first PEM block of `text` (text around it is skipped); fails when there
// is none, when it is malformed, or when it carries encryption headers.
Result<PemBlock> PemDecode(std::string_view text);

// A public key from PEM: "PUBLIC KEY" (PKIX), "RSA PUBLIC KEY" (PKCS #1) or
// "CERTIFICATE" (the certificate's key). Only RSA and EC keys are accepted.
Result<Key> ParsePublicKeyPem(std::string_view pem);
// A public key from PKIX DER.
Result<Key> ParsePublicKeyDer(std::string_view der);
// A private key from PEM: "PRIVATE KEY" (PKCS #8), "RSA PRIVATE KEY"
// (PKCS #1) or "EC PRIVATE KEY" (SEC 1). Encrypted keys are refused.
Result<Key> ParsePrivateKeyPem(std::string_view pem);
// A private key from DER in any of the three forms above.
Result<Key> ParsePrivateKeyDer(std::string_view der);
// The public key of an X.509 certificate in DER or PEM form.
Result<Key> PublicKeyFromCertificateDer(std::string_view der);
Result<Key> PublicKeyFromCertificatePem(std::string_view pem);

}  // namespace zv::platform::jws
