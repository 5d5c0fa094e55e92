#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/http/client/client.h"

namespace zv::platform::http {
namespace {

ProxyOptions Env(std::string http, std::string https, std::string no_proxy) {
  ProxyOptions p;
  p.mode = ProxyOptions::Mode::kEnvironment;
  p.http_proxy = std::move(http);
  p.https_proxy = std::move(https);
  p.no_proxy = std::move(no_proxy);
  return p;
}

TEST(ChooseProxyTest, Table) {
  const std::string hp = "http://hp:3128";
  const std::string sp = "http://sp:3128";
  struct Case {
    std::string name;
    ProxyOptions proxy;
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {"none", ProxyOptions::None(), "http://example.com/", ""},
      {"explicit", ProxyOptions::Explicit(hp), "https://example.com/", hp},
      {"explicit loopback v4", ProxyOptions::Explicit(hp), "http://127.0.0.1:8046/access", ""},
      {"explicit loopback range", ProxyOptions::Explicit(hp), "http://127.1.2.3/", ""},
      {"explicit localhost", ProxyOptions::Explicit(hp), "http://LocalHost:8082/", ""},
      {"explicit loopback v6", ProxyOptions::Explicit(hp), "http://[::1]:8082/", ""},
      {"explicit mapped v4 loopback", ProxyOptions::Explicit(hp), "http://[::ffff:127.0.0.1]/", ""},
      {"env by scheme http", Env(hp, sp, ""), "http://example.com/", hp},
      {"env by scheme https", Env(hp, sp, ""), "https://example.com/", sp},
      {"env no https proxy", Env(hp, "", ""), "https://example.com/", ""},
      {"env loopback", Env(hp, sp, ""), "http://localhost/", ""},
      {"no_proxy star", Env(hp, sp, "*"), "http://example.com/", ""},
      {"no_proxy host", Env(hp, sp, "example.com"), "http://example.com/", ""},
      {"no_proxy host covers subdomains", Env(hp, sp, "example.com"), "http://a.example.com/", ""},
      {"no_proxy host is not a suffix", Env(hp, sp, "example.com"), "http://badexample.com/", hp},
      {"no_proxy dot only subdomains", Env(hp, sp, ".example.com"), "http://example.com/", hp},
      {"no_proxy dot subdomain", Env(hp, sp, ".example.com"), "http://a.example.com/", ""},
      {"no_proxy star dot", Env(hp, sp, "*.example.com"), "http://a.example.com/", ""},
      {"no_proxy port match", Env(hp, sp, "example.com:8080"), "http://example.com:8080/", ""},
      {"no_proxy port mismatch", Env(hp, sp, "example.com:8080"), "http://example.com/", hp},
      {"no_proxy default port", Env(hp, sp, "example.com:443"), "https://example.com/", ""},
      {"no_proxy list with spaces", Env(hp, sp, " other.org , Example.COM "), "http://example.com/", ""},
      {"no_proxy ip", Env(hp, sp, "10.1.2.3"), "http://10.1.2.3:81/", ""},
      {"no_proxy cidr in", Env(hp, sp, "10.0.0.0/8"), "http://10.9.8.7/", ""},
      {"no_proxy cidr out", Env(hp, sp, "10.0.0.0/8"), "http://11.0.0.1/", hp},
      {"no_proxy v6 cidr", Env(hp, sp, "fd00::/8"), "http://[fd12::1]/", ""},
      {"no_proxy cidr never matches names", Env(hp, sp, "10.0.0.0/8"), "http://example.com/", hp},
      {"unparsable url", Env(hp, sp, ""), "::not a url", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ChooseProxy(c.proxy, c.url), c.want) << c.name;
}

TEST(ChooseProxyTest, EnvironmentIsReadOnceUpperCaseFirst) {
  setenv("HTTP_PROXY", "http://upper:1", 1);
  setenv("http_proxy", "http://lower:1", 1);
  unsetenv("HTTPS_PROXY");
  setenv("https_proxy", "http://lower-s:1", 1);
  setenv("NO_PROXY", "skip.me", 1);
  ProxyOptions p = ProxyOptions::FromEnvironment();
  setenv("HTTP_PROXY", "http://changed:1", 1);
  EXPECT_EQ(p.http_proxy, "http://upper:1");
  EXPECT_EQ(p.https_proxy, "http://lower-s:1");
  EXPECT_EQ(ChooseProxy(p, "http://skip.me/"), "");
  EXPECT_EQ(ChooseProxy(p, "http://other/"), "http://upper:1");
  for (const char* v : {"HTTP_PROXY", "http_proxy", "https_proxy", "NO_PROXY"}) unsetenv(v);
}

}  // namespace
}  // namespace zv::platform::http
