#include "commons/supportbundle/profiling/http/pprof.h"

#include <charconv>

#include "commons/supportbundle/profiling/cpu_profiler.h"
#include "commons/supportbundle/profiling/dumps.h"
#include "commons/supportbundle/profiling/profile_builder.h"

namespace zv::commons::supportbundle::profiling {
namespace {

namespace http = platform::http;

void Plain(http::ResponseWriter& w, int status, const std::string& text) {
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(text + "\n");  // a gone client needs no answer
}

void Send(http::ResponseWriter& w, const zv::Result<zv::profiling::Profile>& profile) {
  auto data = profile ? GzipProfile(*profile) : zv::Result<std::string>(zv::Fail(profile.error()));
  if (!data) {
    Plain(w, 500, data.error().Text());
    return;
  }
  w.Headers().Set("Content-Type", "application/octet-stream");
  w.WriteHeader(200);
  (void)w.Write(*data);
}

}  // namespace

void SetUpPprofRoutes(http::RouteGroup g) {
  g.Handle("GET", "/", [](http::ResponseWriter& w, http::Request&) {
    Plain(w, 200, "goroutine: stacks of every thread\nprofile: CPU profile (?seconds=N)");
  });
  g.Handle("GET", "/goroutine",
           [](http::ResponseWriter& w, http::Request&) { Send(w, TakeDump(DumpKind::kAllStacks)); });
  g.Handle("GET", "/profile", [](http::ResponseWriter& w, http::Request& r) {
    int seconds = 30;
    const std::string text = r.Query().Get("seconds").value_or("");
    if (!text.empty()) {
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
      if (ec != std::errc() || end != text.data() + text.size() || seconds < 1 || seconds > 300) {
        Plain(w, 400, "seconds must be a whole number from 1 to 300");
        return;
      }
    }
    auto cpu = CpuProfile::Start();
    if (!cpu) {
      Plain(w, 409, cpu.error().Text());
      return;
    }
    (void)r.Context().WaitFor(std::chrono::seconds(seconds));  // ends early when the server gives up
    Send(w, (*cpu)->Stop());
  });
}

}  // namespace zv::commons::supportbundle::profiling
