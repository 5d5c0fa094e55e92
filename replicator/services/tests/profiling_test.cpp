#include "replicator/services/profiling.h"

#include <gtest/gtest.h>

#include "replicator/log/testing/capture.h"
#include "replicator/services/http_client.h"

namespace zv::replicator::services {
namespace {

TEST(ProfilingListenerTest, ServesTheProfilerPages) {
  log::testing::ScopedCapture log;
  EXPECT_EQ(RegisterProfiling("127.0.0.1", 0, false), nullptr);
  auto listener = RegisterProfiling("127.0.0.1", 0, true);
  ASSERT_NE(listener, nullptr);
  EXPECT_TRUE(log->Has(log::Op::kInfo, "registering profiling endpoints:127.0.0.1:0"));
  HttpClient client(TransportOptions{});
  struct Case {
    const char* path;
    int status;
  };
  const Case cases[] = {{"/pprof/", 200},         {"/pprof/unknown", 200}, {"/pprof/heap", 200},
                        {"/pprof/threads", 200},  {"/pprof/cmdline", 200}, {"/pprof/trace?seconds=1", 200},
                        {"/pprof/symbol", 200},   {"/pprof/profile?seconds=1", 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto resp = client.DoRequest("GET", "http://" + listener->Address() + c.path, nullptr, {}, 0);
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    EXPECT_EQ(resp->status, c.status);
    auto body = zv::platform::io::ReadAll(*resp->body, 64 << 20);
    ASSERT_TRUE(body.has_value());
    if (std::string_view(c.path) == "/pprof/") {
      EXPECT_NE(body->find("/pprof/heap"), std::string::npos);
    }
    if (std::string_view(c.path) == "/pprof/heap") {
      EXPECT_TRUE(body->starts_with("\x1f\x8b"));
    }
  }
}

TEST(ProfilingListenerTest, APortThatCannotBeServedIsFatal) {
  log::testing::ScopedCapture log;
  auto first = RegisterProfiling("127.0.0.1", 0, true);
  const std::string addr = first->Address();
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  EXPECT_THROW(RegisterProfiling("127.0.0.1", port, true), log::testing::ExitCalled);
  EXPECT_EQ(log->Messages(log::Op::kFatal).size(), 1u);
}

}  // namespace
}  // namespace zv::replicator::services
