#include "p2p/client/service/certificate/pool_credentials.h"

#include <gtest/gtest.h>

#include "accessclient/service/services.h"
#include "platform/jws/keys.h"
#include "testing/standin/pki.h"

namespace zv::p2p::client::service::certificate {
namespace {

using zv::testing::standin::CertificateAuthority;

// A leaf of `ca` for `subject`, as PEM.
std::string Leaf(const CertificateAuthority& ca, const std::string& subject) {
  auto pair = accessclient::service::CertificateService::GenerateTlsKeyPair();
  EXPECT_TRUE(pair);
  auto der = ca.Sign(pair->first, subject, "peer");
  EXPECT_TRUE(der) << der.error().Text();
  return platform::jws::PemEncode("CERTIFICATE", *der);
}

TEST(PoolCredentialsTest, ServerChainMustReachThePoolAndNameTheHost) {
  auto ca = CertificateAuthority::Generate("pool root");
  auto other = CertificateAuthority::Generate("other root");
  ASSERT_TRUE(ca && other);
  auto stranger = CertificateAuthority::Generate("stranger root");
  ASSERT_TRUE(stranger);
  // The pool holds more than one root, as the system's roots and the
  // access service's do.
  auto pool = ParsePool((*other)->RootPem() + (*ca)->RootPem());
  ASSERT_TRUE(pool);
  const std::string ip = Leaf(**ca, "127.0.0.1"), dns = Leaf(**ca, "peer.example"),
                    foreign = Leaf(**stranger, "127.0.0.1");
  struct Case {
    const char* name;
    std::string host, chain;
    bool ok;
  } cases[] = {
      {"IP address", "127.0.0.1", ip, true},
      {"IP address with a port", "127.0.0.1:8443", ip, true},
      {"another IP address", "127.0.0.2", ip, false},
      {"a name for an IP certificate", "peer.example", ip, false},
      {"DNS name", "peer.example", dns, true},
      {"another DNS name", "other.example", dns, false},
      {"an IP address for a DNS certificate", "127.0.0.1", dns, false},
      {"a root outside the pool", "127.0.0.1", foreign, false},
      {"no certificate", "127.0.0.1", "", false},
      {"not PEM", "127.0.0.1", "garbage", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto st = CheckServerChain(*pool, c.host, c.chain);
    EXPECT_EQ(st.ok(), c.ok) << st.error_message();
    if (!c.ok) {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    }
  }
}

TEST(PoolCredentialsTest, PoolWithoutCertificatesIsRefused) {
  for (const std::string pem : {"", "not a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}) {
    SCOPED_TRACE(pem);
    EXPECT_EQ(ParsePool(pem), nullptr);
    EXPECT_FALSE(NewPoolCredentials(pem));
  }
}

}  // namespace
}  // namespace zv::p2p::client::service::certificate
