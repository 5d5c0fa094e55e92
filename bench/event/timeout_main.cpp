// How late the webhook time-out fires with many deliveries pending: zv-event
// as a user starts it (rate limiting off, one attempt per delivery, the
// time-out of the command line), events naming subscriptions whose
// receivers take every connection and never answer, and the time from each
// connection's accept to its close by zv-event set beside the time-out.
// Not a test; bench/event/timeout.sh runs it.
//
//   zv_bench_event_timeout ZV_EVENT_BINARY PENDING TIMEOUT_MS   (KEEP=1 keeps zv-event's home and log)
//
// Prints, from zv-event's log, how many deliveries timed out, found no
// descriptor or failed otherwise, how many connections the receivers took,
// and in milliseconds the time each attempt ran ("timed out after N
// milliseconds": p50, p99, max) and the time from the event's admission to
// the failure's line (p99, max).
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "api/event/event/event.grpc.pb.h"
#include "event/application/testing/listening_ports.h"
#include "event/application/testing/node_env.h"
#include "platform/core/process_limits.h"
#include "platform/http/client/client.h"
#include "testing/process/process.h"
#include "testing/standin/standin.h"

namespace {

namespace fs = std::filesystem;
namespace proc = zv::testing::process;
namespace pb = com::zorvik::event::v1::event;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr int kKeysPerEvent = 10'000;  // zv-event's default bound
constexpr int kConnectionsPerPort = 10'000;  // well inside the ephemeral ports of one address

// zv-event once started: ended by Die too, so that no program is left behind.
proc::Process* g_event = nullptr;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "timeout bench: %s\n", why.c_str());
  if (g_event != nullptr) {
    (void)g_event->Signal(SIGKILL);
    (void)g_event->Wait(std::chrono::seconds(10));
  }
  std::exit(1);
}

// Listening ports that accept every connection, never read nor answer, and
// note when each connection came and when its peer closed it.
class Holder {
 public:
  explicit Holder(int ports) : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    for (int i = 0; i < ports; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 4096) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        Die("cannot listen");
      }
      listeners_.push_back(fd);
      ports_.push_back(ntohs(a.sin_port));
      Watch(fd, EPOLLIN);
    }
    thread_ = std::thread([this] { Loop(); });
  }
  ~Holder() {
    stop_ = true;
    thread_.join();
    for (auto& [fd, at] : open_) ::close(fd);
    for (int fd : listeners_) ::close(fd);
    ::close(epoll_);
  }
  const std::vector<int>& Ports() const { return ports_; }
  std::size_t Accepted() const { return accepted_; }
  std::size_t Open() {
    std::lock_guard lock(mu_);
    return open_.size();
  }
  std::vector<double> HeldMillis() {
    std::lock_guard lock(mu_);
    return held_;
  }

 private:
  void Watch(int fd, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
  }
  bool IsListener(int fd) const { return std::find(listeners_.begin(), listeners_.end(), fd) != listeners_.end(); }

  void Loop() {
    epoll_event events[256];
    while (!stop_) {
      const int n = ::epoll_wait(epoll_, events, 256, 100);
      const auto now = Clock::now();
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (IsListener(fd)) {
          for (int c; (c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
            ++accepted_;
            {
              std::lock_guard lock(mu_);
              open_[c] = now;
            }
            Watch(c, EPOLLRDHUP | EPOLLHUP | EPOLLERR);
          }
          continue;
        }
        std::lock_guard lock(mu_);
        auto it = open_.find(fd);
        if (it == open_.end()) continue;
        held_.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
        open_.erase(it);
        ::close(fd);  // also leaves the epoll set
      }
    }
  }

  const int epoll_;
  std::vector<int> listeners_;
  std::vector<int> ports_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> accepted_{0};
  std::mutex mu_;
  std::unordered_map<int, Clock::time_point> open_;  // GUARDED_BY(mu_)
  std::vector<double> held_;                         // GUARDED_BY(mu_)
};

// Milliseconds since the epoch of "2026-01-02T03:04:05.123Z" or with up to
// nine fraction digits; -1 when the text is not such a time.
double EpochMillis(std::string_view t) {
  std::tm tm{};
  if (t.size() < 20 || std::sscanf(std::string(t.substr(0, 19)).c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &tm.tm_year,
                                   &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6) {
    return -1;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  double ms = static_cast<double>(::timegm(&tm)) * 1000;
  if (t[19] == '.') {
    double scale = 100;
    for (std::size_t i = 20; i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])); ++i, scale /= 10) {
      ms += (t[i] - '0') * scale;
    }
  }
  return ms;
}

// What zv-event's log says of the failed deliveries.
struct Failures {
  std::vector<double> attempt_ms;          // "timed out after N milliseconds"
  std::vector<double> since_admission_ms;  // the line's time less the event's admission
  std::size_t no_descriptor = 0;
  std::size_t other = 0;
};

Failures ReadFailures(const std::string& log) {
  Failures f;
  constexpr std::string_view kFailed = "Handler failed: ";
  constexpr std::string_view kAfter = "timed out after ";
  constexpr std::string_view kAdmitted = "[event_triggered_at][";
  std::size_t start = 0;
  for (std::size_t nl; (nl = log.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string_view line(log.data() + start, nl - start);
    if (line.find(kFailed) == std::string_view::npos) continue;
    if (line.find("no descriptor for a socket") != std::string_view::npos) {
      ++f.no_descriptor;
      continue;
    }
    const auto after = line.find(kAfter);
    if (after == std::string_view::npos) {
      ++f.other;
      continue;
    }
    f.attempt_ms.push_back(std::atof(std::string(line.substr(after + kAfter.size(), 12)).c_str()));
    const auto admitted = line.find(kAdmitted);
    if (admitted == std::string_view::npos) continue;
    const double at = EpochMillis(line.substr(0, 24));
    const double since = EpochMillis(line.substr(admitted + kAdmitted.size(), 31));
    if (at >= 0 && since >= 0) f.since_admission_ms.push_back(at - since);
  }
  return f;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ZV_EVENT_BINARY PENDING TIMEOUT_MS\n", argv[0]);
    return 2;
  }
  const std::string binary = argv[1];
  const int pending = std::atoi(argv[2]);
  const int timeout_ms = std::atoi(argv[3]);
  if (pending <= 0 || timeout_ms <= 0) return 2;
  (void)zv::platform::RaiseOpenFileLimit();  // this side holds every connection zv-event opens

  Holder holder((pending + kConnectionsPerPort - 1) / kConnectionsPerPort);
  zv::testing::standin::Options so;
  so.join_key_hex = zv::event::application::testing::kJoinKey;
  auto standin = zv::testing::standin::Standin::Start(so);
  if (!standin) Die(standin.error().Text());
  zv::testing::standin::EventData data;
  data.domains = json::array({{{"id", "artifacts"}, {"name", "Artifacts"}, {"service", "zvdp"}, {"eventTypes", json::array()}}});
  (*standin)->SetEventData(data);

  char tmpl[] = "/tmp/zv-bench-timeout-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  proc::Options o;
  o.argv = {binary};
  o.env = zv::event::application::testing::NodeEnv(dir, (*standin)->Port());
  o.env.insert(o.env.end(), {"ZV_EVENT_RATELIMIT_FREQUENCY=-1", "ZV_EVENT_WEBHOOKS_RETRYCOUNT=1",
                             "ZV_EVENT_WEBHOOKS_TIMEOUT=" + std::to_string(timeout_ms) + "ms",
                             "ZV_EVENT_RATELIMIT_MAXCONCURRENTHANDLERS=" + std::to_string(2 * pending)});
  o.log_path = dir + "/out";
  std::string error;
  auto event = proc::Process::Start(std::move(o), &error);
  if (!event) Die(error);
  g_event = event.get();
  if (!event->WaitForLog("service initialization completed", std::chrono::seconds(120))) Die(event->Log());
  auto ports = zv::event::application::testing::ListeningPorts(event->Log());
  if (!ports) Die("no ports in the log");

  // One subscription per receiving port.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto admin = (*standin)->IssueToken(
      {{"sub", "zvac@x/users/root"}, {"scp", "applied-permissions/admin"}, {"aud", "*@*"}, {"iat", now}, {"exp", now + 600}});
  auto service = (*standin)->IssueAdminToken("zvdp@bench");
  if (!admin || !service) Die("no tokens");
  zv::platform::http::Client client({});
  zv::platform::http::Header h;
  h.Set("Authorization", "Bearer " + *admin);
  std::vector<std::string> keys;
  for (int port : holder.Ports()) {
    const std::string key = "held" + std::to_string(port);
    const json sub = {{"key", key},
                      {"event_filter", {{"domain", "artifacts"}, {"event_types", json::array()}}},
                      {"handlers", json::array({{{"handler_type", "webhook"},
                                                 {"url", "http://127.0.0.1:" + std::to_string(port) + "/held"},
                                                 {"secret", ""}}})}};
    auto created = client.Post(zv::Context::Background(),
                               "http://127.0.0.1:" + std::to_string(ports->first) + "/api/v1/subscriptions",
                               "application/json", sub.dump(), h);
    if (!created || created->status != 201) Die("subscription refused: " + (created ? created->body : created.error().Text()));
    keys.push_back(key);
  }

  // The events, their keys taking the subscriptions in turn.
  auto stub = pb::EventResource::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(ports->second), grpc::InsecureChannelCredentials()));
  for (int sent = 0, n = 0; sent < pending; ++n) {
    pb::Event e;
    e.set_id("t-" + std::to_string(n));
    e.set_domain("artifacts");
    e.set_type("deployed");
    e.set_payload(R"({"n":1})");
    for (int k = 0; k < kKeysPerEvent && sent < pending; ++k, ++sent) e.add_keys(keys[sent % keys.size()]);
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    call.AddMetadata("authorization", "Bearer " + *service);
    pb::PostEventReport report;
    auto st = stub->PostEvent(&call, e, &report);
    if (!st.ok() || report.status() != pb::PostEventReport::OK) Die("event refused: " + st.error_message());
  }

  // Done once every connection taken has been closed and none came for a
  // while longer than the time-out.
  const auto quiet = std::chrono::milliseconds(timeout_ms) * 2;
  std::size_t seen = 0;
  auto last_change = Clock::now();
  while (Clock::now() - last_change < quiet || holder.Open() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a poll of the holder, not a wait for an event
    const std::size_t now_seen = holder.Accepted() + holder.HeldMillis().size();
    if (now_seen != seen) {
      seen = now_seen;
      last_change = Clock::now();
    }
    if (Clock::now() - last_change > std::chrono::minutes(5)) Die("connections still open");
  }
  const auto held = holder.HeldMillis();
  const Failures f = ReadFailures(event->Log());
  (void)event->Signal(SIGINT);
  if (event->Wait(std::chrono::seconds(60)) != 0) std::fprintf(stderr, "timeout bench: zv-event did not stop cleanly\n");
  g_event = nullptr;
  if (std::getenv("KEEP")) std::fprintf(stderr, "kept %s\n", dir.c_str()); else fs::remove_all(dir);
  const auto max = [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); };
  std::printf("timed_out %zu no_descriptor %zu other %zu connections %zu attempt_p50 %.0f attempt_p99 %.0f attempt_max %.0f "
              "since_admission_p99 %.0f since_admission_max %.0f\n",
              f.attempt_ms.size(), f.no_descriptor, f.other, held.size(), Percentile(f.attempt_ms, 0.5),
              Percentile(f.attempt_ms, 0.99), max(f.attempt_ms), Percentile(f.since_admission_ms, 0.99),
              max(f.since_admission_ms));
  return 0;
}
