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
      {"[::1]:9000", "0.0.0.0:9000"},
      {"[fd00::5]:8088", "0.0.0.0:8088"},
      {"[::1]", "[::1]"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(GrpcListenAddress(in), want) << in;
}

// A target is the requested file's own place in the watch folder, or none:
// any other place there is another file's cached copy.
TEST(ResolveDownloadTarget, StaysInsideTheWatchFolderAtTheRequestedPath) {
  struct Case {
    std::string target, path;
    std::optional<std::string> want;  // none: refused
  };
  const Case cases[] = {
      {"", "libs/a.jar", ""},
      {"libs/a.jar", "libs/a.jar", "/w/libs/a.jar"},
      {"libs//./a.jar", "libs/a.jar", "/w/libs/a.jar"},
      {"a.jar", "a.jar", "/w/a.jar"},
      {"generic-local/p2p/a.bin", "generic-local/p2p/x.bin", std::nullopt},
      {"libs/a.jar", "libs/a.jar.sha1", std::nullopt},
      {"/etc/passwd", "libs/a.jar", std::nullopt},
      {"../outside", "libs/a.jar", std::nullopt},
      {"libs/../../x", "libs/a.jar", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " for " + c.path);
    auto got = handler::ResolveDownloadTarget("/w", c.target, c.path);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got) << *got;
    }
  }
  auto other = handler::ResolveDownloadTarget("/w", "generic-local/p2p/a.bin", "generic-local/p2p/x.bin");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(),
            "download target generic-local/p2p/a.bin is the cached copy of generic-local/p2p/a.bin, which the path "
            "token for generic-local/p2p/x.bin does not cover");
}

}  // namespace
}  // namespace zv::p2p::client::application
