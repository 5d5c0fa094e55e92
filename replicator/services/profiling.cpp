#include "replicator/services/profiling.h"

#include <dlfcn.h>

#include <fstream>

#include "commons/supportbundle/profiling/cpu_profiler.h"
#include "commons/supportbundle/profiling/dumps.h"
#include "commons/supportbundle/profiling/profile_builder.h"
#include "platform/http/url.h"
#include "replicator/log/log.h"

namespace zv::replicator::services {

namespace http = zv::platform::http;
namespace prof = zv::commons::supportbundle::profiling;

namespace {

constexpr int kMaxProfileSeconds = 600;

struct NamedDump {
  std::string_view name;
  prof::DumpKind kind;
};
constexpr NamedDump kDumps[] = {
    {"block", prof::DumpKind::kBlocking},     {"heap", prof::DumpKind::kHeap},
    {"allocs", prof::DumpKind::kHeapAllocs},  {"threadcreate", prof::DumpKind::kThreadCreate},
    {"threads", prof::DumpKind::kAllStacks},  {"mutex", prof::DumpKind::kMutex},
};

void Text(http::ResponseWriter& w, int status, std::string_view body) {
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(body);
}

void Profile(http::ResponseWriter& w, const zv::profiling::Profile& profile, std::string_view name) {
  auto data = prof::GzipProfile(profile);
  if (!data) return Text(w, 500, data.error().Text());
  w.Headers().Set("Content-Type", "application/octet-stream");
  w.Headers().Set("Content-Disposition", "attachment; filename=\"" + std::string(name) + "\"");
  w.WriteHeader(200);
  (void)w.Write(*data);
}

void Index(http::ResponseWriter& w) {
  std::string body = "/pprof/\n\nProfiles:\n";
  for (const auto& d : kDumps) body += "  /pprof/" + std::string(d.name) + "\n";
  body += "  /pprof/cmdline\n  /pprof/profile?seconds=30\n  /pprof/symbol\n  /pprof/trace\n";
  Text(w, 200, body);
}

void Cmdline(http::ResponseWriter& w) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!text.empty() && text.back() == '\0') text.pop_back();
  Text(w, 200, text);
}

void CpuProfile(http::ResponseWriter& w, http::Request& r) {
  int seconds = 30;
  if (auto v = r.Query().Get("seconds"); v && !v->empty()) {
    try {
      seconds = std::stoi(*v);
    } catch (...) {
      seconds = 0;
    }
  }
  if (seconds <= 0 || seconds > kMaxProfileSeconds) return Text(w, 400, "invalid seconds");
  auto profiler = prof::CpuProfile::Start();
  if (!profiler) return Text(w, 500, "Could not enable CPU profiling: " + profiler.error().Text());
  r.Context().WaitFor(std::chrono::seconds(seconds));  // the profile's length, or until the client leaves
  Profile(w, (*profiler)->Stop(), "profile");
}

// Answers "address name" lines for the addresses of a POST body ("0x1+0x2").
void Symbol(http::ResponseWriter& w, http::Request& r) {
  std::string out = "num_symbols: 1\n";
  if (r.Method() == "POST") {
    auto body = r.Body().ReadAll(1 << 20);
    if (!body) return Text(w, 400, body.error().Text());
    std::string_view rest = *body;
    while (!rest.empty()) {
      const auto plus = rest.find('+');
      const std::string word(rest.substr(0, plus));
      rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus + 1);
      std::uintptr_t addr = 0;
      try {
        addr = static_cast<std::uintptr_t>(std::stoull(word, nullptr, 16));
      } catch (...) {
        continue;
      }
      Dl_info info{};
      if (dladdr(reinterpret_cast<void*>(addr), &info) != 0 && info.dli_sname != nullptr) {
        out += word + " " + info.dli_sname + "\n";
      }
    }
  }
  Text(w, 200, out);
}

void Named(http::ResponseWriter& w, http::Request& r) {
  std::string_view name = r.Param("name");
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  if (name == "cmdline") return Cmdline(w);
  if (name == "profile") return CpuProfile(w, r);
  if (name == "symbol") return Symbol(w, r);
  if (name == "trace") return Text(w, 501, "execution traces are not offered by this process");
  for (const auto& d : kDumps) {
    if (name != d.name) continue;
    prof::PrepareDump(d.kind);
    auto profile = prof::TakeDump(d.kind);
    if (!profile) return Text(w, 500, profile.error().Text());
    return Profile(w, *profile, d.name);
  }
  Index(w);
}

}  // namespace

ProfilingListener::~ProfilingListener() { Stop(); }

std::string ProfilingListener::Address() const {
  auto all = server_->Addresses();
  return all.empty() ? "" : all.front();
}

void ProfilingListener::Stop() {
  if (server_) (void)server_->Stop(std::chrono::seconds(5));
}

void AddProfilingRoutes(http::Router& router) {
  for (const char* method : {"GET", "POST"}) router.Handle(method, "/pprof/*name", Named);
}

std::unique_ptr<ProfilingListener> RegisterProfiling(const std::string& host, int port, bool enabled) {
  if (!enabled) return nullptr;
  log::Get()->Info("registering profiling endpoints:", host + ":" + std::to_string(port));
  http::Router router;
  AddProfilingRoutes(router);
  http::ServerOptions opts;
  opts.addresses = {http::JoinHostPort(host, port)};
  opts.worker_threads = 4;
  // A CPU profile takes its time; the write limit covers only sending it.
  opts.write_timeout = std::chrono::seconds(60);
  auto server = std::make_unique<http::Server>(std::move(opts), router.AsHandler());
  if (auto st = server->Start(); !st) log::Fatal(st.error());
  return std::make_unique<ProfilingListener>(std::move(server));
}

}  // namespace zv::replicator::services
