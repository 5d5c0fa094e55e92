#include "testing/standin/pki.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "platform/jws/keys.h"

namespace zv::testing::standin {
namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

Error SslError(std::string_view what) {
  return Error(std::string(what), ErrorKind::kInvalidArgument);
}

bool SetSerial(X509* x) {
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_new(), BN_free);
  if (!bn || BN_rand(bn.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) return false;
  return BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x)) != nullptr;
}

bool SetName(X509* x, std::string_view common_name, bool also_issuer) {
  X509_NAME* name = X509_get_subject_name(x);
  std::string cn(common_name.empty() ? "standin" : common_name);
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.data()),
                                 static_cast<int>(cn.size()), -1, 0) != 1) {
    return false;
  }
  return !also_issuer || X509_set_issuer_name(x, name) == 1;
}

// Adds an extension given in OpenSSL's configuration syntax; only fixed
// texts of ours go through here, never outside input.
bool AddConfExtension(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

Result<std::string> ToDer(X509* x) {
  int len = i2d_X509(x, nullptr);
  if (len <= 0) return Fail(SslError("encoding certificate failed"));
  std::string der(static_cast<std::size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(x, &p);
  return der;
}

// The subject alternative name for an IP address or a DNS name.
Result<GENERAL_NAME*> SubjectName(std::string_view subject) {
  const std::string text(subject);
  if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(text.c_str())) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(gn, GEN_IPADD, ip);
    return gn;
  }
  if (!ValidDnsName(subject)) {
    return Fail(Error("invalid certificate subject: not an IP address or DNS name", ErrorKind::kInvalidArgument));
  }
  ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
  ASN1_STRING_set(dns, text.data(), static_cast<int>(text.size()));
  GENERAL_NAME* gn = GENERAL_NAME_new();
  GENERAL_NAME_set0_value(gn, GEN_DNS, dns);
  return gn;
}

}  // namespace

bool ValidDnsName(std::string_view name) {
  if (name.starts_with("*.")) name.remove_prefix(2);
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

Result<std::shared_ptr<const CertificateAuthority>> CertificateAuthority::Generate(std::string_view common_name) {
  auto key = platform::jws::GenerateRsaKey(2048);
  if (!key) return Fail(key.error());
  X509Ptr x(X509_new(), X509_free);
  if (!x || X509_set_version(x.get(), 2) != 1 || !SetSerial(x.get())) return Fail(SslError("creating root failed"));
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 10L * 365 * 24 * 3600);
  if (X509_set_pubkey(x.get(), key->Pkey()) != 1 || !SetName(x.get(), common_name, true) ||
      !AddConfExtension(x.get(), x.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddConfExtension(x.get(), x.get(), NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature") ||
      !AddConfExtension(x.get(), x.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(x.get(), key->Pkey(), EVP_sha256()) <= 0) {
    return Fail(SslError("creating root certificate failed"));
  }
  auto der = ToDer(x.get());
  if (!der) return Fail(der.error());
  std::shared_ptr<CertificateAuthority> ca(new CertificateAuthority());
  ca->key_ = *key;
  ca->root_der_ = *der;
  ca->root_pem_ = platform::jws::PemEncode("CERTIFICATE", *der);
  return std::shared_ptr<const CertificateAuthority>(std::move(ca));
}

Result<std::string> CertificateAuthority::Sign(std::string_view public_key_der, std::string_view subject,
                                               std::string_view common_name) const {
  auto pub = platform::jws::ParsePublicKeyDer(public_key_der);
  if (!pub) return Fail(pub.error());
  auto san = SubjectName(subject);
  if (!san) return Fail(san.error());
  std::unique_ptr<GENERAL_NAMES, void (*)(GENERAL_NAMES*)> names(
      sk_GENERAL_NAME_new_null(), [](GENERAL_NAMES* n) { GENERAL_NAMES_free(n); });
  sk_GENERAL_NAME_push(names.get(), *san);

  const unsigned char* p = reinterpret_cast<const unsigned char*>(root_der_.data());
  X509Ptr root(d2i_X509(nullptr, &p, static_cast<long>(root_der_.size())), X509_free);
  X509Ptr x(X509_new(), X509_free);
  if (!root || !x || X509_set_version(x.get(), 2) != 1 || !SetSerial(x.get())) {
    return Fail(SslError("creating certificate failed"));
  }
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 365L * 24 * 3600);
  if (X509_set_pubkey(x.get(), pub->Pkey()) != 1 || !SetName(x.get(), common_name, false) ||
      X509_set_issuer_name(x.get(), X509_get_subject_name(root.get())) != 1 ||
      X509_add1_ext_i2d(x.get(), NID_subject_alt_name, names.get(), 0, 0) != 1 ||
      !AddConfExtension(x.get(), root.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddConfExtension(x.get(), root.get(), NID_ext_key_usage, "serverAuth,clientAuth") ||
      !AddConfExtension(x.get(), root.get(), NID_authority_key_identifier, "keyid") ||
      X509_sign(x.get(), key_->Pkey(), EVP_sha256()) <= 0) {
    return Fail(SslError("signing certificate failed"));
  }
  return ToDer(x.get());
}

}  // namespace zv::testing::standin
