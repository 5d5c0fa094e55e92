#include "event/cache/proxy/proxy.h"

#include <gtest/gtest.h>

#include "commons/log/testing/recording_logger.h"
#include "event/httpclient/depotrix/testing/fake_client.h"
#include "platform/testing/sync.h"

namespace zv::event::cache::proxy {
namespace {

using namespace std::chrono_literals;
namespace depotrix = httpclient::depotrix;
using depotrix::testing::FakeDepotrixClient;
using platform::testing::Eventually;

depotrix::Proxy P(std::string key, std::string host, std::int64_t port, bool platform_default = false,
                  std::vector<std::string> services = {}) {
  return {std::move(key), std::move(host), port, "user", "pass", platform_default, std::move(services)};
}

TEST(ProxyMapTest, HostnameAndPortAndTheDefaultChoice) {
  struct Case {
    std::string name;
    std::vector<depotrix::Proxy> proxies;
    std::map<std::string, std::string> hostports;  // key -> HostnameAndPort
    std::optional<std::string> default_key;
  };
  const Case cases[] = {
      {"port 8080 is appended", {P("a", "proxy.example", 8080)}, {{"a", "proxy.example:8080"}}, std::nullopt},
      {"port 0 is left out", {P("a", "proxy.example", 0)}, {{"a", "proxy.example"}}, std::nullopt},
      {"an IPv6 literal is bracketed", {P("a", "::1", 3128), P("b", "fe80::1", 0)},
       {{"a", "[::1]:3128"}, {"b", "[fe80::1]"}}, std::nullopt},
      {"a bracketed literal is kept", {P("a", "[::1]", 3128)}, {{"a", "[::1]:3128"}}, std::nullopt},
      {"the first platform default", {P("a", "h1", 1), P("b", "h2", 2, true), P("c", "h3", 3, true)},
       {{"a", "h1:1"}, {"b", "h2:2"}, {"c", "h3:3"}}, "b"},
      {"serving zvdp wins over an earlier platform default",
       {P("a", "h1", 1, true), P("b", "h2", 2, false, {"zvev", "zvdp"}), P("c", "h3", 3, false, {"zvdp"})},
       {{"a", "h1:1"}, {"b", "h2:2"}, {"c", "h3:3"}}, "b"},
      {"service names compare exactly", {P("a", "h1", 1, false, {"ZVDP", "zvdp2"})}, {{"a", "h1:1"}}, std::nullopt},
      {"a later key replaces an earlier one", {P("a", "h1", 1), P("a", "h2", 2)}, {{"a", "h2:2"}}, std::nullopt},
      {"no proxies", {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = MapProxies({c.proxies});
    std::map<std::string, std::string> got;
    for (const auto& [k, p] : m.Proxies) got[k] = p.HostnameAndPort;
    EXPECT_EQ(got, c.hostports);
    EXPECT_EQ(m.DefaultKey, c.default_key);
  }
}

class ProxyCacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<Cache> Start(std::chrono::nanoseconds interval) {
    return NewProxyCache(owned_.Get(), {fake_, logger_, interval, 10ms, nullptr});
  }

  std::shared_ptr<FakeDepotrixClient> fake_ = std::make_shared<FakeDepotrixClient>();
  std::shared_ptr<commons::log::testing::RecordingLogger> logger_ =
      std::make_shared<commons::log::testing::RecordingLogger>();
  depotrix::testing::OwnedContext owned_;  // last: its routines end before the rest goes
};

TEST_F(ProxyCacheTest, ThreeFailedFillsThenAFill) {
  for (int i = 0; i < 3; ++i) fake_->QueueProxies(Fail(zv::Error("unreachable")));
  fake_->SetProxies(depotrix::ProxyList{{P("a", "h1", 1, true)}});
  auto cache = Start(1h);
  ASSERT_TRUE(Eventually([&] { return cache->GetDefaultProxy().has_value(); }));
  EXPECT_EQ(fake_->ProxiesCalls(), 4);
  EXPECT_EQ(cache->GetByKey("a")->Password, "pass");
  EXPECT_EQ(logger_->Matching("Proxy cache is not updated because of error: unreachable").size(), 3u);
  EXPECT_FALSE(logger_->Has("pass")) << "the password reaches no log line";
}

TEST_F(ProxyCacheTest, AProxyThatDisappearsIsGoneAfterTheNextRefresh) {
  fake_->SetProxies(depotrix::ProxyList{{P("a", "h1", 1), P("b", "h2", 2, true)}});
  auto cache = Start(10ms);
  ASSERT_TRUE(Eventually([&] { return cache->GetByKey("b").has_value(); }));
  EXPECT_EQ(cache->GetDefaultProxy()->HostnameAndPort, "h2:2");
  fake_->SetProxies(depotrix::ProxyList{{P("a", "h1", 1)}});
  ASSERT_TRUE(Eventually([&] { return !cache->GetByKey("b").has_value(); }));
  EXPECT_FALSE(cache->GetDefaultProxy().has_value());
  EXPECT_TRUE(cache->GetByKey("a").has_value());
  // A failed refresh keeps what the last one stored.
  fake_->SetProxies(Fail(zv::Error("down")));
  const int calls = fake_->ProxiesCalls();
  ASSERT_TRUE(Eventually([&] { return fake_->ProxiesCalls() > calls + 1; }));
  EXPECT_TRUE(cache->GetByKey("a").has_value());
}

TEST_F(ProxyCacheTest, IntervalZeroStartsNothing) {
  fake_->SetProxies(depotrix::ProxyList{{P("a", "h1", 1, true)}});
  auto cache = Start(0s);
  EXPECT_EQ(fake_->ProxiesCalls(), 0);
  EXPECT_FALSE(cache->GetDefaultProxy().has_value());
  EXPECT_TRUE(logger_->Has("Proxy cache synchronization is disabled (interval <= 0)"));
}

}  // namespace
}  // namespace zv::event::cache::proxy
