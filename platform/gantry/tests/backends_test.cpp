// A server's HTTP/2 request targets, made once with the table: each scheme
// gets the pool key, TLS and protocol its connections are opened with, so
// that connections of one kind are never handed to requests of another.

#include "platform/gantry/backends.h"

#include <gtest/gtest.h>

#include "platform/gantry/h2.h"

namespace zv::platform::gantry {
namespace {

TEST(BackendsTest, ServerUrlsNameHostAndPort) {
  struct Case {
    const char* url;
    const char* host;
    const char* port;
    const char* host_port;
  };
  for (const Case& c : {Case{"http://backend", "backend", "80", "backend:80"},
                        Case{"https://backend:8443/x", "backend", "8443", "backend:8443"},
                        Case{"https://[::1]", "::1", "443", "[::1]:443"},
                        Case{"http://[::1]:81/x", "::1", "81", "[::1]:81"}}) {
    SCOPED_TRACE(c.url);
    ServerRt srv;
    ASSERT_TRUE(ParseServerUrl(c.url, srv));
    EXPECT_EQ(srv.host, c.host);
    EXPECT_EQ(srv.port, c.port);
    EXPECT_EQ(srv.host_port, c.host_port);
    EXPECT_EQ(srv.pool_key, srv.scheme + "://" + c.host_port);
  }
}

TEST(BackendsTest, H2TargetsPerScheme) {
  struct Case {
    const char* url;
    const char* h2_key;
    bool tls;
    const char* h1_key;  // null: no HTTP/1.1 target
  };
  for (const Case& c : {Case{"http://127.0.0.1:8080", "h2c://127.0.0.1:8080", false, "h1://127.0.0.1:8080"},
                        Case{"h2c://backend:9000/x", "h2c://backend:9000", false, nullptr},
                        Case{"https://[::1]:8443", "h2://[::1]:8443", true, nullptr}}) {
    SCOPED_TRACE(c.url);
    ServerRt srv;
    ASSERT_TRUE(ParseServerUrl(c.url, srv));
    srv.endpoints.emplace_back(boost::asio::ip::make_address("127.0.0.1"), 1);
    SetH2Targets(srv);
    ASSERT_NE(srv.h2_target, nullptr);
    EXPECT_EQ(srv.h2_target->key, c.h2_key);
    EXPECT_EQ(srv.h2_target->tls, c.tls);
    EXPECT_FALSE(srv.h2_target->h1);
    EXPECT_EQ(srv.h2_target->host, srv.host);
    EXPECT_EQ(srv.h2_target->port, srv.port);
    EXPECT_EQ(srv.h2_target->url, c.url);
    EXPECT_EQ(srv.h2_target->endpoints, srv.endpoints);
    if (!c.h1_key) {
      EXPECT_EQ(srv.h1_target, nullptr);
      continue;
    }
    ASSERT_NE(srv.h1_target, nullptr);
    EXPECT_EQ(srv.h1_target->key, c.h1_key);
    EXPECT_TRUE(srv.h1_target->h1);
    EXPECT_FALSE(srv.h1_target->tls);
  }
}

}  // namespace
}  // namespace zv::platform::gantry
