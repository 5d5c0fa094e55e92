#include "event/features/profiling/profiling.h"

#include <charconv>

#include "commons/supportbundle/profiling/cpu_profiler.h"
#include "commons/supportbundle/profiling/dumps.h"
#include "commons/supportbundle/profiling/profile_builder.h"
#include "event/utils/resterror/resterror.h"

namespace zv::event::features::profiling {
namespace {

namespace prof = commons::supportbundle::profiling;
namespace http = platform::http;

void Send(http::ResponseWriter& w, const zv::Result<zv::profiling::Profile>& profile) {
  auto data = profile ? prof::GzipProfile(*profile) : zv::Result<std::string>(zv::Fail(profile.error()));
  if (!data) {
    utils::resterror::WriteError(w, 500, data.error().Text());
    return;
  }
  w.Headers().Set("Content-Type", "application/octet-stream");
  w.WriteHeader(200);
  (void)w.Write(*data);
}

}  // namespace

void SetUpRoutes(http::Router& router, const std::shared_ptr<auth::AuthenticationService>& auth) {
  auto g = router.Group("/debug/pprof", auth->AuthRequired());
  g.Use(auth->AdminRequired());
  g.Handle("GET", "/", [](http::ResponseWriter& w, http::Request&) {
    w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
    (void)w.Write("goroutine: stacks of every thread\nprofile: CPU profile (?seconds=N)\n");
  });
  g.Handle("GET", "/goroutine", [](http::ResponseWriter& w, http::Request&) {
    Send(w, prof::TakeDump(prof::DumpKind::kAllStacks));
  });
  g.Handle("GET", "/profile", [](http::ResponseWriter& w, http::Request& r) {
    int seconds = 30;
    const std::string text = r.Query().Get("seconds").value_or("");
    if (!text.empty()) {
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
      if (ec != std::errc() || end != text.data() + text.size() || seconds < 1 || seconds > 300) {
        utils::resterror::WriteError(w, 400, "seconds must be a whole number from 1 to 300");
        return;
      }
    }
    auto cpu = prof::CpuProfile::Start();
    if (!cpu) {
      utils::resterror::WriteError(w, 409, cpu.error().Text());
      return;
    }
    (void)r.Context().WaitFor(std::chrono::seconds(seconds));  // ends early when the server gives up
    Send(w, (*cpu)->Stop());
  });
}

}  // namespace zv::event::features::profiling
