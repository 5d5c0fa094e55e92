#include "commons/supportbundle/profiling/http/pprof.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "commons/supportbundle/profiling/cpu_profiler.h"
#include "commons/supportbundle/profiling/dumps.h"
#include "commons/supportbundle/profiling/profile_builder.h"
#include "commons/supportbundle/profiling/thread_trace.h"

namespace zv::commons::supportbundle::profiling {
namespace {

namespace http = platform::http;

constexpr int kDefaultProfileSeconds = 30;
constexpr int kMaxProfileSeconds = 300;
constexpr int kDefaultTraceSeconds = 1;
constexpr int kMaxTraceSeconds = 60;
constexpr auto kTraceInterval = std::chrono::milliseconds(100);
constexpr std::size_t kMaxSymbolBody = 1 << 20;
// The kernel caps the arguments well below this; the bound keeps a surprise small.
constexpr std::size_t kMaxCmdline = 4 << 20;

struct NamedDump {
  std::string_view name;
  DumpKind kind;
  std::string_view what;
};
constexpr NamedDump kDumps[] = {
    {"allocs", DumpKind::kHeapAllocs, "allocator figures of memory in use, with the process's peaks"},
    {"block", DumpKind::kBlocking, "stacks blocked on synchronisation (not observed: no samples)"},
    {"goroutine", DumpKind::kAllStacks, "stacks of every thread"},
    {"heap", DumpKind::kHeap, "allocator figures of memory in use"},
    {"mutex", DumpKind::kMutex, "contended locks (not observed: no samples)"},
    {"threadcreate", DumpKind::kThreadCreate, "stacks that created threads (not observed: no samples)"},
    {"threads", DumpKind::kAllStacks, "stacks of every thread"},
};

void SetText(http::ResponseWriter& w) {
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
}

// The value of "seconds": `fallback` when absent, nullopt when it is not one
// whole number from 1 to `max` (an empty or repeated value included).
std::optional<int> Seconds(const http::Request& r, int fallback, int max) {
  const auto all = r.Query().All("seconds");
  if (all.empty()) return fallback;
  if (all.size() != 1) return std::nullopt;
  const std::string& text = all.front();
  int seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || seconds < 1 || seconds > max) {
    return std::nullopt;
  }
  return seconds;
}

// One address of a symbol request: "0x" and 1 to 16 hex digits.
std::optional<std::uintptr_t> ParseAddress(std::string_view word) {
  if (word.size() < 3 || word.size() > 18 || word[0] != '0' || (word[1] != 'x' && word[1] != 'X')) {
    return std::nullopt;
  }
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(word.data() + 2, word.data() + word.size(), v, 16);
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return static_cast<std::uintptr_t>(v);
}

class PprofTable {
 public:
  PprofTable(std::string prefix, PprofOptions options) : prefix_(std::move(prefix)), options_(std::move(options)) {}

  void Serve(http::ResponseWriter& w, http::Request& r) const {
    std::string_view name = r.Param("name");
    if (!name.empty() && name.front() == '/') name.remove_prefix(1);
    if (r.Method() != "GET" && name != "symbol") {
      w.Headers().Set("Allow", "GET");
      return Error(w, 405, "405 method not allowed");
    }
    if (name == "cmdline") return Cmdline(w);
    if (name == "profile") return Cpu(w, r);
    if (name == "symbol") return Symbol(w, r);
    if (name == "trace") return Trace(w, r);
    for (const auto& d : kDumps) {
      if (name != d.name) continue;
      PrepareDump(d.kind);
      return Send(w, TakeDump(d.kind), d.name);
    }
    Index(w);
  }

 private:
  void Error(http::ResponseWriter& w, int status, const std::string& message) const {
    if (options_.write_error) return options_.write_error(w, status, message);
    SetText(w);
    w.WriteHeader(status);
    (void)w.Write(message + "\n");  // a gone client needs no answer
  }

  void Text(http::ResponseWriter& w, std::string_view body) const {
    SetText(w);
    w.WriteHeader(200);
    (void)w.Write(body);
  }

  void Send(http::ResponseWriter& w, const zv::Result<zv::profiling::Profile>& profile, std::string_view name) const {
    auto data = profile ? GzipProfile(*profile) : zv::Result<std::string>(zv::Fail(profile.error()));
    if (!data) return Error(w, 500, data.error().Text());
    w.Headers().Set("Content-Type", "application/octet-stream");
    w.Headers().Set("Content-Disposition", "attachment; filename=\"" + std::string(name) + "\"");
    w.Headers().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(200);
    (void)w.Write(*data);
  }

  void Index(http::ResponseWriter& w) const {
    std::string body = prefix_ + "/\n\nProfiles:\n";
    for (const auto& d : kDumps) body += "  " + prefix_ + "/" + std::string(d.name) + ": " + std::string(d.what) + "\n";
    body += "  " + prefix_ + "/cmdline: the command line, arguments separated by NUL bytes\n";
    body += "  " + prefix_ + "/profile?seconds=" + std::to_string(kDefaultProfileSeconds) + ": CPU profile (1 to " +
            std::to_string(kMaxProfileSeconds) + " seconds)\n";
    body += "  " + prefix_ + "/symbol: names of program addresses (POST \"0x1a2b+0x3c4d\")\n";
    body += "  " + prefix_ + "/trace?seconds=" + std::to_string(kDefaultTraceSeconds) +
            ": stacks of every thread ten times a second (1 to " + std::to_string(kMaxTraceSeconds) + " seconds)\n";
    Text(w, body);
  }

  void Cmdline(http::ResponseWriter& w) const {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string text(kMaxCmdline, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (in.bad()) return Error(w, 500, "cannot read the command line");
    if (!text.empty() && text.back() == '\0') text.pop_back();
    Text(w, text);
  }

  void Cpu(http::ResponseWriter& w, http::Request& r) const {
    const auto seconds = Seconds(r, kDefaultProfileSeconds, kMaxProfileSeconds);
    if (!seconds) {
      return Error(w, 400, "seconds must be a whole number from 1 to " + std::to_string(kMaxProfileSeconds));
    }
    auto cpu = CpuProfile::Start();
    if (!cpu) return Error(w, 409, "Could not enable CPU profiling: " + cpu.error().Text());
    (void)r.Context().WaitFor(std::chrono::seconds(*seconds));  // ends early when the server gives up
    Send(w, (*cpu)->Stop(), "profile");
  }

  // The addresses come from the body of a POST, from the query of a GET; a
  // GET without them only says that symbols can be looked up.
  void Symbol(http::ResponseWriter& w, http::Request& r) const {
    std::string list;
    if (r.Method() == "POST") {
      auto body = r.Body().ReadAll(kMaxSymbolBody);
      if (!body) {
        if (body.error().Is(http::ErrBodyTooLarge())) {
          return Error(w, 413, "the address list is larger than " + std::to_string(kMaxSymbolBody) + " bytes");
        }
        return Error(w, 400, body.error().Text());
      }
      list = std::move(*body);
    } else {
      list = r.RawQuery();
    }
    std::string out = "num_symbols: 1\n";
    std::string_view rest = list;
    while (!rest.empty()) {
      const auto plus = rest.find('+');
      const std::string_view word = rest.substr(0, plus);
      rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus + 1);
      const auto address = ParseAddress(word);
      if (!address || (plus != std::string_view::npos && rest.empty())) {
        return Error(w, 400, "addresses must be \"0x\" and hex digits, joined by \"+\"");
      }
      if (auto symbol = SymbolName(*address)) out += std::string(word) + " " + *symbol + "\n";
    }
    Text(w, out);
  }

  void Trace(http::ResponseWriter& w, http::Request& r) const {
    const auto seconds = Seconds(r, kDefaultTraceSeconds, kMaxTraceSeconds);
    if (!seconds) return Error(w, 400, "seconds must be a whole number from 1 to " + std::to_string(kMaxTraceSeconds));
    ThreadTrace trace(kTraceInterval);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(*seconds);
    for (auto next = std::chrono::steady_clock::now();;) {
      if (auto st = trace.Capture(); !st) return Error(w, 500, st.error().Text());
      next += kTraceInterval;
      if (next >= end) break;
      if (r.Context().WaitFor(next - std::chrono::steady_clock::now())) break;  // the server gives up
    }
    Send(w, trace.Finish(), "trace");
  }

  std::string prefix_;
  PprofOptions options_;
};

}  // namespace

void SetUpPprofRoutes(http::RouteGroup group, PprofOptions options) {
  auto table = std::make_shared<const PprofTable>(group.Prefix(), std::move(options));
  for (const char* method : {"GET", "POST"}) {
    group.Handle(method, "/*name", [table](http::ResponseWriter& w, http::Request& r) { table->Serve(w, r); });
  }
}

}  // namespace zv::commons::supportbundle::profiling
