#include "platform/jws/tests/test_keys.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <map>
#include <stdexcept>

namespace zv::platform::jws::testing {
namespace {

Key MustRsa() {
  auto key = GenerateRsaKey(2048);
  if (!key) throw std::runtime_error(key.error().Text());
  return *key;
}

}  // namespace

const Key& Rsa2048() {
  static const Key key = MustRsa();
  return key;
}

const Key& OtherRsa2048() {
  static const Key key = MustRsa();
  return key;
}

const Key& Ec(Curve curve) {
  static const std::map<Curve, Key> keys = [] {
    std::map<Curve, Key> m;
    for (Curve c : {Curve::kP256, Curve::kP384, Curve::kP521}) {
      auto key = GenerateEcKey(c);
      if (!key) throw std::runtime_error(key.error().Text());
      m.emplace(c, *key);
    }
    return m;
  }();
  return keys.at(curve);
}

std::string SelfSignedCertificateDer(const Key& key) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key.Pkey());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test root"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  if (X509_sign(cert, key.Pkey(), EVP_sha256()) <= 0) throw std::runtime_error("X509_sign failed");
  unsigned char* buf = nullptr;
  const int n = i2d_X509(cert, &buf);
  std::string der(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  X509_free(cert);
  return der;
}

std::string RsaPublicKeyPkcs1Pem(const Key& key) {
  unsigned char* buf = nullptr;
  const int n = i2d_PublicKey(key.Pkey(), &buf);
  if (n <= 0) throw std::runtime_error("i2d_PublicKey failed");
  std::string der(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return PemEncode("RSA PUBLIC KEY", der);
}

}  // namespace zv::platform::jws::testing
