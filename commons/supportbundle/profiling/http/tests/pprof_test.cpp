#include "commons/supportbundle/profiling/http/pprof.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "commons/supportbundle/profiling/cpu_profiler.h"
#include "commons/supportbundle/profiling/profile_builder.h"
#include "platform/context/context.h"
#include "platform/http/testing/recorder.h"

// A function with external linkage (the test is linked with exported
// symbols), so that a symbol request can name it.
namespace zv_pprof_fixture {
__attribute__((noinline)) int NamedForLookup(int x) { return x * 3 + 1; }
}  // namespace zv_pprof_fixture

namespace zv::commons::supportbundle::profiling {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;

constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

class PprofRoutesTest : public ::testing::Test {
 protected:
  PprofRoutesTest() { SetUpPprofRoutes(router_.Group("/debug/pprof")); }

  http::testing::ResponseRecorder Call(const std::string& method, const std::string& target, std::string body = "",
                                       zv::Context ctx = zv::Context::Background()) {
    http::Request req = http::testing::MakeRequest(method, target, {}, std::move(body));
    req.SetContext(std::move(ctx));
    http::testing::ResponseRecorder w;
    router_.Serve(w, req);
    return w;
  }

  http::Router router_;
};

std::vector<std::string> SampleTypes(const zv::profiling::Profile& p) {
  std::vector<std::string> out;
  for (const auto& t : p.sample_type()) {
    out.push_back(p.string_table(static_cast<int>(t.type())) + "/" + p.string_table(static_cast<int>(t.unit())));
  }
  return out;
}

TEST_F(PprofRoutesTest, EveryRouteAnswersWithItsKindOfBody) {
  struct Case {
    std::string target;
    int status;
    std::string_view content_type;
    // For a profile: its sample types and whether it must hold samples.
    std::vector<std::string> sample_types;
    bool has_samples = false;
  };
  const std::vector<std::string> contention = {"contentions/count", "delay/nanoseconds"};
  const Case cases[] = {
      {"/debug/pprof/", 200, kText, {}, false},
      {"/debug/pprof/nothing-here", 200, kText, {}, false},  // unknown names answer the index
      {"/debug/pprof/heap/deeper", 200, kText, {}, false},
      {"/debug/pprof/cmdline", 200, kText, {}, false},
      {"/debug/pprof/symbol", 200, kText, {}, false},
      {"/debug/pprof/allocs", 200, kBinary, {"alloc_space/bytes"}, true},
      {"/debug/pprof/block", 200, kBinary, contention, false},
      {"/debug/pprof/goroutine", 200, kBinary, {"threads/count"}, true},
      {"/debug/pprof/heap", 200, kBinary, {"inuse_space/bytes"}, true},
      {"/debug/pprof/mutex", 200, kBinary, contention, false},
      {"/debug/pprof/threadcreate", 200, kBinary, {"threadcreate/count"}, false},
      {"/debug/pprof/threads", 200, kBinary, {"threads/count"}, true},
      {"/debug/pprof/profile?seconds=1", 200, kBinary, {"samples/count", "cpu/nanoseconds"}, false},
      {"/debug/pprof/trace?seconds=1", 200, kBinary, {"samples/count", "wall/nanoseconds"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto w = Call("GET", c.target);
    EXPECT_EQ(w.StatusCode(), c.status) << w.Body();
    EXPECT_EQ(w.Headers().Get("Content-Type"), c.content_type);
    EXPECT_EQ(w.Headers().Get("X-Content-Type-Options"), "nosniff");
    if (c.content_type == kText) continue;
    const std::string name = c.target.substr(13, c.target.find('?') - 13);
    EXPECT_EQ(w.Headers().Get("Content-Disposition"), "attachment; filename=\"" + name + "\"");
    auto p = ParseGzipProfile(w.Body());
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(SampleTypes(*p), c.sample_types);
    if (c.has_samples) {
      EXPECT_GT(p->sample_size(), 0);
    }
  }
}

TEST_F(PprofRoutesTest, TheIndexListsEveryEntryUnderThePrefix) {
  const std::string body = Call("GET", "/debug/pprof/").Body();
  for (const char* entry : {"allocs", "block", "goroutine", "heap", "mutex", "threadcreate", "threads", "cmdline",
                            "profile?seconds=30", "symbol", "trace?seconds=1"}) {
    EXPECT_NE(body.find("\n  /debug/pprof/" + std::string(entry) + ":"), std::string::npos) << entry << "\n" << body;
  }
  EXPECT_EQ(Call("GET", "/debug/pprof/whatever").Body(), body);
  // The bare prefix is sent to the index.
  auto bare = Call("GET", "/debug/pprof");
  EXPECT_EQ(bare.StatusCode(), 301);
  EXPECT_EQ(bare.Headers().Get("Location"), "./pprof/");  // relative: a proxy's prefix stays
}

TEST_F(PprofRoutesTest, TheCommandLineIsTheArgumentsSeparatedByNul) {
  std::string expected;
  const auto args = ::testing::internal::GetArgvs();
  for (std::size_t i = 0; i < args.size(); ++i) expected += (i == 0 ? "" : std::string(1, '\0')) + args[i];
  EXPECT_EQ(Call("GET", "/debug/pprof/cmdline").Body(), expected);
}

TEST_F(PprofRoutesTest, ATraceLabelsEachSampleWithItsThreadAndTime) {
  auto w = Call("GET", "/debug/pprof/trace?seconds=1");
  ASSERT_EQ(w.StatusCode(), 200) << w.Body();
  auto p = ParseGzipProfile(w.Body());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->period(), 100'000'000);
  std::set<std::int64_t> times;
  for (const auto& s : p->sample()) {
    std::set<std::string> keys;
    for (const auto& l : s.label()) {
      keys.insert(p->string_table(static_cast<int>(l.key())));
      if (p->string_table(static_cast<int>(l.key())) == "time_nanos") times.insert(l.num());
    }
    EXPECT_EQ(keys, (std::set<std::string>{"thread_id", "thread_name", "time_nanos"}));
  }
  // Ten captures a second, with room for a slow capture on a busy host.
  EXPECT_GE(times.size(), 3u);
  EXPECT_LE(times.size(), 10u);
}

TEST_F(PprofRoutesTest, SymbolsAreLookedUpByGetAndPost) {
  const auto address = reinterpret_cast<std::uintptr_t>(&zv_pprof_fixture::NamedForLookup);
  char hex_text[32];
  std::snprintf(hex_text, sizeof hex_text, "0x%jx", static_cast<std::uintmax_t>(address));
  const std::string hex = hex_text;
  const std::string line = hex + " zv_pprof_fixture::NamedForLookup(int)\n";
  EXPECT_EQ(Call("GET", "/debug/pprof/symbol").Body(), "num_symbols: 1\n");
  EXPECT_EQ(Call("POST", "/debug/pprof/symbol", "").Body(), "num_symbols: 1\n");
  // An address that names nothing gets no line.
  EXPECT_EQ(Call("POST", "/debug/pprof/symbol", "0x10+" + hex).Body(), "num_symbols: 1\n" + line);
  EXPECT_EQ(Call("GET", "/debug/pprof/symbol?" + hex).Body(), "num_symbols: 1\n" + line);
}

TEST_F(PprofRoutesTest, MalformedOrOversizedRequestsAreRefused) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"GET", "/debug/pprof/profile?seconds=0", "", 400},
      {"GET", "/debug/pprof/profile?seconds=301", "", 400},
      {"GET", "/debug/pprof/profile?seconds=abc", "", 400},
      {"GET", "/debug/pprof/profile?seconds=+5", "", 400},
      {"GET", "/debug/pprof/profile?seconds=5s", "", 400},
      {"GET", "/debug/pprof/profile?seconds=", "", 400},
      {"GET", "/debug/pprof/profile?seconds=1&seconds=2", "", 400},
      {"GET", "/debug/pprof/profile?seconds=99999999999999999999", "", 400},
      {"GET", "/debug/pprof/trace?seconds=0", "", 400},
      {"GET", "/debug/pprof/trace?seconds=61", "", 400},
      {"POST", "/debug/pprof/symbol", "0x12+zz", 400},
      {"POST", "/debug/pprof/symbol", "0x12+", 400},
      {"POST", "/debug/pprof/symbol", "+0x12", 400},
      {"POST", "/debug/pprof/symbol", "12", 400},
      {"POST", "/debug/pprof/symbol", "0x", 400},
      {"POST", "/debug/pprof/symbol", "0x12345678901234567", 400},
      {"POST", "/debug/pprof/symbol", "0x-1", 400},
      {"GET", "/debug/pprof/symbol?a=b", "", 400},
      {"POST", "/debug/pprof/symbol", std::string(1 << 20, '0') + "0", 413},
      {"POST", "/debug/pprof/heap", "", 405},
      {"POST", "/debug/pprof/", "", 405},
      {"PUT", "/debug/pprof/heap", "", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body.substr(0, 32));
    auto w = Call(c.method, c.target, c.body);
    EXPECT_EQ(w.StatusCode(), c.status) << w.Body();
    if (c.status == 405) {
      EXPECT_NE(w.Headers().Get("Allow").find("GET"), std::string::npos);
    }
  }
}

TEST_F(PprofRoutesTest, ACpuProfileWaitsOnlyWhileTheRequestLasts) {
  auto [ctx, cancel] = zv::WithTimeout(zv::Context::Background(), 200ms);
  const auto start = std::chrono::steady_clock::now();
  auto w = Call("GET", "/debug/pprof/profile?seconds=300", "", ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(w.StatusCode(), 200);
  EXPECT_TRUE(ParseGzipProfile(w.Body()));
  cancel();
}

TEST_F(PprofRoutesTest, OneCpuProfileAtATime) {
  auto running = CpuProfile::Start();
  ASSERT_TRUE(running);
  auto w = Call("GET", "/debug/pprof/profile?seconds=1");
  EXPECT_EQ(w.StatusCode(), 409);
  EXPECT_EQ(w.Body(), "Could not enable CPU profiling: cpu profiling already in use\n");
  (void)(*running)->Stop();
}

TEST(PprofOptionsTest, ErrorsUseTheProgramsWriter) {
  http::Router router;
  PprofOptions options;
  options.write_error = [](http::ResponseWriter& w, int status, const std::string& message) {
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    (void)w.Write("{\"error\":\"" + message + "\"}");
  };
  SetUpPprofRoutes(router.Group("/pprof"), options);
  http::Request req = http::testing::MakeRequest("GET", "/pprof/trace?seconds=0");
  http::testing::ResponseRecorder w;
  router.Serve(w, req);
  EXPECT_EQ(w.StatusCode(), 400);
  EXPECT_EQ(w.Body(), "{\"error\":\"seconds must be a whole number from 1 to 60\"}");
  // Only errors: the index keeps its form, under this group's prefix.
  req = http::testing::MakeRequest("GET", "/pprof/");
  http::testing::ResponseRecorder index;
  router.Serve(index, req);
  EXPECT_TRUE(index.Body().starts_with("/pprof/\n")) << index.Body();
  EXPECT_NE(index.Body().find("\n  /pprof/heap:"), std::string::npos);
}

}  // namespace
}  // namespace zv::commons::supportbundle::profiling
