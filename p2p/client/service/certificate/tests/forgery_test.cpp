#include "p2p/client/service/certificate/forgery.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <ctime>
#include <fmt/format.h>
#include <filesystem>
#include <fstream>

#include "platform/testing/temp_dir.h"

namespace zv::p2p::client::service::certificate {
namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

X509Ptr Parse(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr), X509_free);
  BIO_free(bio);
  return cert;
}

std::string CommonName(X509_NAME* name) {
  char buf[256] = "";
  X509_NAME_get_text_by_NID(name, NID_commonName, buf, sizeof buf);
  return buf;
}

// "DNS:a" and "IP:1.2.3.4" entries of the subject alternative names.
std::vector<std::string> AltNames(X509* cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                                         ASN1_STRING_length(n->d.dNSName)));
    } else if (n->type == GEN_IPADD) {
      const auto* b = ASN1_STRING_get0_data(n->d.iPAddress);
      out.push_back(fmt::format("IP:{}.{}.{}.{}", b[0], b[1], b[2], b[3]));
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// Seconds from now to `t` (negative in the past).
long SecondsFromNow(const ASN1_TIME* t) {
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, nullptr, t);
  return days * 86400L + secs;
}

struct Shape {
  bool authority;
  long path_length;  // -1: none
  std::string curve;
  std::string signature;
  uint32_t key_usage;
};

Shape ShapeOf(X509* cert) {
  Shape s;
  s.authority = X509_check_ca(cert) > 0;
  s.path_length = X509_get_pathlen(cert);
  EVP_PKEY* pkey = X509_get0_pubkey(cert);
  char curve[64] = "";
  size_t len = 0;
  EVP_PKEY_get_utf8_string_param(pkey, "group", curve, sizeof curve, &len);
  s.curve = curve;
  s.signature = OBJ_nid2sn(X509_get_signature_nid(cert));
  s.key_usage = X509_get_key_usage(cert);
  return s;
}

constexpr uint32_t kSevenUsages = KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION | KU_KEY_ENCIPHERMENT |
                                  KU_DATA_ENCIPHERMENT | KU_KEY_AGREEMENT | KU_KEY_CERT_SIGN | KU_CRL_SIGN;

TEST(ForgeryRoot, Fields) {
  struct Case {
    std::string address;
    std::string host;
    std::vector<std::string> alt_names;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8089", "127.0.0.1", {"DNS:127.0.0.1", "IP:127.0.0.1"}},
      {"https://peer.example:8089/x", "peer.example", {"DNS:peer.example"}},
      {"peer.example:8089", "peer.example", {"DNS:peer.example"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto root = GenerateForgeryRootCa(c.address);
    ASSERT_TRUE(root) << root.error().Text();
    EXPECT_TRUE(root->key_pem.starts_with("-----BEGIN ECDSA PRIVATE KEY-----\n"));
    auto cert = Parse(root->certificate_pem);
    ASSERT_TRUE(cert);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())), 1);
    EXPECT_EQ(CommonName(X509_get_subject_name(cert.get())), c.host);
    EXPECT_EQ(CommonName(X509_get_issuer_name(cert.get())), c.host);
    EXPECT_NEAR(SecondsFromNow(X509_get0_notBefore(cert.get())), 0, 60);
    EXPECT_NEAR(SecondsFromNow(X509_get0_notAfter(cert.get())), 1825L * 86400, 60);
    const Shape s = ShapeOf(cert.get());
    EXPECT_TRUE(s.authority);
    EXPECT_EQ(s.path_length, 2);
    EXPECT_EQ(s.curve, "secp521r1");
    EXPECT_EQ(s.signature, "ecdsa-with-SHA512");
    EXPECT_EQ(s.key_usage, kSevenUsages);
    EXPECT_EQ(X509_get_extended_key_usage(cert.get()), UINT32_MAX);  // none
    EXPECT_EQ(AltNames(cert.get()), c.alt_names);
    EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(cert.get())), 1);
  }
}

class Forger : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = GenerateForgeryRootCa("http://peer.example:8089");
    ASSERT_TRUE(root);
    root_ = *root;
    auto forger = CertificateForger::New(root_);
    ASSERT_TRUE(forger) << forger.error().Text();
    forger_ = *forger;
  }
  // Verifies `cert` against the root as a TLS client would for `host`.
  bool Chains(X509* cert, const std::string& host) {
    auto root = Parse(root_.certificate_pem);
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, root.get());
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, cert, nullptr);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    const bool ok = X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return ok;
  }

  CertificatePair root_;
  std::shared_ptr<CertificateForger> forger_;
};

TEST_F(Forger, ForgedCertificateFields) {
  struct Case {
    std::string name;
    std::string common_name;
    std::vector<std::string> alt_names;
    bool verifies;  // for a client that checks the name
  };
  const Case cases[] = {
      {"repo.example", "repo.example", {"DNS:repo.example"}, true},
      {"registry-1.docker.io", "registry-1.docker.io", {"DNS:registry-1.docker.io"}, true},
      // No server name: nothing to match, and a checking client refuses it.
      {"", "", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto forged = forger_->CreateChildCertificate(c.name);
    ASSERT_TRUE(forged) << forged.error().Text();
    EXPECT_TRUE(forged->key_pem.starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
    auto cert = Parse(forged->certificate_pem);
    ASSERT_TRUE(cert);
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
    EXPECT_LE(BN_num_bits(serial), 128);
    BN_free(serial);
    EXPECT_EQ(CommonName(X509_get_subject_name(cert.get())), c.common_name);
    EXPECT_EQ(CommonName(X509_get_issuer_name(cert.get())), "peer.example");
    EXPECT_NEAR(SecondsFromNow(X509_get0_notBefore(cert.get())), -3600, 60);
    EXPECT_NEAR(SecondsFromNow(X509_get0_notAfter(cert.get())), 23 * 3600, 60);
    const Shape s = ShapeOf(cert.get());
    EXPECT_FALSE(s.authority);
    EXPECT_EQ(s.curve, "secp521r1");
    EXPECT_EQ(s.signature, "ecdsa-with-SHA512");
    EXPECT_EQ(s.key_usage, kSevenUsages);
    EXPECT_EQ(AltNames(cert.get()), c.alt_names);
    EXPECT_EQ(Chains(cert.get(), c.name.empty() ? "repo.example" : c.name), c.verifies);
  }
  // Every certificate gets its own key and serial.
  auto a = forger_->CreateChildCertificate("repo.example");
  auto b = forger_->CreateChildCertificate("repo.example");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->key_pem, b->key_pem);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(Parse(a->certificate_pem).get()),
                             X509_get0_serialNumber(Parse(b->certificate_pem).get())),
            0);
}

TEST_F(Forger, HandshakesReuseTheNamesCertificateAndRefuseOddNames) {
  auto first = forger_->ForHandshake("repo.example");
  auto again = forger_->ForHandshake("repo.example");
  auto other = forger_->ForHandshake("other.example");
  ASSERT_TRUE(first && again && other);
  EXPECT_EQ(first->certificate_pem, again->certificate_pem);
  EXPECT_NE(first->certificate_pem, other->certificate_pem);
  // A name that would add entries to the certificate is not a host name.
  for (const char* odd : {"a.example,DNS:b.example", "a example", "a\nb", "a/b"}) {
    EXPECT_FALSE(forger_->ForHandshake(odd)) << odd;
  }
  EXPECT_FALSE(forger_->ForHandshake(std::string(254, 'a')));
}

TEST_F(Forger, RootAndKeyMustMatch) {
  auto other = GenerateForgeryRootCa("http://other.example");
  ASSERT_TRUE(other);
  EXPECT_FALSE(CertificateForger::New({root_.certificate_pem, other->key_pem}));
  EXPECT_FALSE(CertificateForger::New({"not a certificate", root_.key_pem}));
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(ForgeryRootFiles, MadeOnceReusedAndRemadeWhenAFileIsMissing) {
  platform::testing::TempDir dir("zv-forgery");
  const std::string crt = dir.Path() + "/" + kProxyCertFile;
  const std::string key = dir.Path() + "/" + kProxyKeyFile;
  const auto ctx = zv::Context::Background();
  auto made = LoadForgeryRootCa(ctx, dir.Path(), "http://127.0.0.1:8089");
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(ModeOf(crt), 0600u);
  EXPECT_EQ(ModeOf(key), 0600u);
  // Present: read, not made again.
  auto read = LoadForgeryRootCa(ctx, dir.Path(), "http://other.example");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->certificate_pem, made->certificate_pem);
  EXPECT_EQ(read->key_pem, made->key_pem);
  // Only the key removed: a new pair replaces both files.
  std::filesystem::remove(key);
  auto remade = LoadForgeryRootCa(ctx, dir.Path(), "http://127.0.0.1:8089");
  ASSERT_TRUE(remade);
  EXPECT_NE(remade->certificate_pem, made->certificate_pem);
  std::ifstream in(crt);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), remade->certificate_pem);
  // Present but broken, or not a pair: the start fails.
  std::ofstream(key, std::ios::trunc) << made->key_pem;
  EXPECT_FALSE(LoadForgeryRootCa(ctx, dir.Path(), "http://127.0.0.1:8089"));
  std::ofstream(crt, std::ios::trunc) << "garbage";
  EXPECT_FALSE(LoadForgeryRootCa(ctx, dir.Path(), "http://127.0.0.1:8089"));
}

}  // namespace
}  // namespace zv::p2p::client::service::certificate
