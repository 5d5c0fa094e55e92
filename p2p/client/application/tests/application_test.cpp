#include "p2p/client/application/application.h"

#include <gtest/gtest.h>

#include "p2p/client/handler/handlers.h"

namespace zv::p2p::client::application {
namespace {

TEST(GrpcListenAddress, ListensOnEveryInterfaceAtTheAdvertisedPort) {
  const std::pair<std::string, std::string> cases[] = {
      {"10.1.2.3:9000", "0.0.0.0:9000"},
      {"peer.example:8088", "0.0.0.0:8088"},
      {"localhost", "localhost"},
      {"a:1:2", "0.0.0.0:1"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(GrpcListenAddress(in), want) << in;
}

TEST(ResolveDownloadTarget, StaysInsideTheWatchFolder) {
  struct Case {
    std::string target;
    std::optional<std::string> want;  // none: refused
  };
  const Case cases[] = {
      {"", ""},
      {"libs/a.jar", "/w/libs/a.jar"},
      {"a.jar", "/w/a.jar"},
      {"/etc/passwd", std::nullopt},
      {"../outside", std::nullopt},
      {"libs/../../x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = handler::ResolveDownloadTarget("/w", c.target);
    if (c.want) {
      ASSERT_TRUE(got) << c.target << ": " << got.error().Text();
      EXPECT_EQ(*got, *c.want) << c.target;
    } else {
      EXPECT_FALSE(got) << c.target << " -> " << *got;
    }
  }
}

}  // namespace
}  // namespace zv::p2p::client::application
