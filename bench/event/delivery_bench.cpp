// Webhook deliveries per second: our handler (body build, headers, client
// on curl multi and Asio) against a plain curl-multi POST loop sending the
// same body to the same receiver, with the same threads and the same number
// of requests in flight; and the latency of one event at a time on the whole
// road (PostEvent over gRPC through the router's internal entry point,
// zv-event, the webhook) beside a direct POST to the same receiver. Not a
// test; bench/event/run.sh runs it.
//
//   zv_bench_event_delivery zv|curl URL DELIVERIES THREADS IN_FLIGHT
//   zv_bench_event_delivery zv-latency|curl-latency URL COUNT   (p50 p99 in µs)
//   zv_bench_event_delivery road|direct INTERNAL_PORT SERVICE_TOKEN ADMIN_TOKEN COUNT   (p50 p99 in µs)
#include <curl/curl.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/event/event/event.grpc.pb.h"
#include "commons/log/logger.h"
#include "event/features/handlers/webhook/webhook.h"
#include "event/utils/tracing/tracing.h"
#include "event/utils/version/version.h"
#include "platform/http/client/client.h"
#include "platform/http/server/server.h"

namespace {

using namespace zv::event;
using Clock = std::chrono::steady_clock;

const char* kPayload = R"({"repo":"libs-release","path":"org/acme/app/1.0/app-1.0.jar","size":123456,"sha256":"0f1e2d"})";

class NoLogger final : public zv::commons::log::Logger {
 public:
  bool Enabled(zv::commons::log::Level) const override { return false; }
  void Log(zv::commons::log::Level, const zv::Context&, const zv::commons::log::FormatText&, zv::format::Args) override {}
};

class FixedConfig final : public features::handlers::webhook::ConfigProvider {
 public:
  zv::event::config::WebhookConfig webhookConfig() const override {
    // zv-event's defaults but the time-out (no answer here is retried).
    zv::event::config::WebhookConfig c;
    c.Timeout = std::chrono::seconds(30);
    c.RetryCount = 5;
    c.RetryWait = std::chrono::seconds(10);
    return c;
  }
};

// Runs `total` jobs, `window` at a time: the first `window` start here and
// each job that ends starts the next one from its completion, as the plain
// loop below adds its next transfer when one finishes.
class Chain {
 public:
  Chain(int total, int window) : total_(total), window_(std::min(total, window)) {}
  template <class Start>
  void Run(Start start) {
    for (int i = 0; i < window_; ++i) {
      next_.fetch_add(1);
      start();
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return finished_ == window_; });
  }
  // Records one end; true when another job is to start.
  bool Done(bool ok) {
    if (!ok) failed_.fetch_add(1);
    const bool more = next_.fetch_add(1) < total_;
    if (!more) {
      std::lock_guard lock(mu_);
      if (++finished_ == window_) cv_.notify_all();
      return false;
    }
    return true;
  }
  int Failed() const { return failed_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const int total_, window_;
  std::atomic<int> next_{0}, failed_{0};
  int finished_ = 0;  // jobs whose end started no other: the last `window`
};

// What a delivery of ours needs: the handler factory on a client with
// `threads` loops, one subscription's record, the event and its context.
struct Ours {
  Ours(const std::string& url, int threads)
      : client(std::make_shared<features::handlers::webhook::WebhookClient>(
            Options(), threads, utils::nodeinfo::NewHolder({"zvev", "bench"}, "n1"), logger)),
        factory(std::make_shared<FixedConfig>(), nullptr, nullptr, nullptr, client) {
    record.Url = url;
    record.ClearTextSecret = "secret";
    event.set_id("e1");
    event.set_domain("artifact");
    event.set_type("deployed");
    event.set_payload(kPayload);
  }
  // The client options zv-event's defaults give (idle connections 100).
  static zv::platform::http::ClientOptions Options() {
    zv::platform::http::ClientOptions options;
    options.timeout = std::chrono::seconds(30);
    options.proxy = zv::platform::http::ProxyOptions::None();
    options.max_idle_connections = 100;
    return options;
  }
  // Starts one delivery; `done` gets its outcome.
  void Deliver(std::function<void(zv::Status)> done) {
    auto h = *factory.CreateHandler("bench", record);
    // Each delivery its own event, so that each builds its body.
    h->Handle(ctx, logger, std::make_shared<const features::handlers::SharedEvent>(event), std::move(done));
  }

  std::shared_ptr<NoLogger> logger = std::make_shared<NoLogger>();
  std::shared_ptr<features::handlers::webhook::WebhookClient> client;
  features::handlers::webhook::HandlerFactory factory;
  storage::WebhookHandler record;
  // As zv-event's: below the application's context, which a stop cancels.
  std::pair<zv::Context, zv::CancelFunc> app = zv::WithCancel(zv::Context::Background());
  const zv::Context ctx = app.first.WithValue(utils::tracing::kUberTraceIdKey, std::string("1:2:0:1"));
  features::handlers::Event event;
};

// Deliveries made before the timed ones, on the same client: the
// connections are open and the handles made when the clock starts, on both
// sides.
int WarmUpCount(int window) { return 4 * window; }

double RunOurs(const std::string& url, int deliveries, int threads, int window) {
  Ours ours(url, threads);
  auto run = [&](int count) {
    Chain chain(count, std::min(count, window));
    std::function<void()> deliver = [&] {
      ours.Deliver([&](zv::Status st) {
        if (chain.Done(bool(st))) deliver();
      });
    };
    chain.Run(deliver);
    return chain.Failed();
  };
  int failed = run(WarmUpCount(window));
  const auto t0 = Clock::now();
  failed += run(deliveries);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (failed > 0) std::fprintf(stderr, "zv: %d deliveries failed\n", failed);
  return deliveries / secs;
}

// The header fields a delivery of RunOurs carries, in its order and with
// the same values: the user agent is this build's, as ours sends it (curl
// formats each header line byte by byte, so a shorter one is cheaper).
curl_slist* SameHeaders() {
  const std::string agent = "User-Agent: " + std::string(utils::version::kProductName) + "/" +
                            utils::version::EventVersion().InfoString();
  curl_slist* headers = nullptr;
  for (const char* line : {"Content-Type: application/json", "X-Zorvik-Event-Auth: secret",
                           "X-Zorvik-Service-Id: zvev@bench", "X-Zorvik-Node-Id: n1", agent.c_str(),
                           "uber-trace-id: 1:2:0:1", "Expect:"}) {
    headers = curl_slist_append(headers, line);
  }
  return headers;
}

// A count of POSTs that the threads of the plain loop draw from, as our
// deliveries draw from one chain: a faster thread makes more of them.
class Tickets {
 public:
  explicit Tickets(int total) : left_(total) {}
  bool Take() { return left_.fetch_sub(1) > 0; }

 private:
  std::atomic<int> left_;
};

// One thread's plain curl-multi loop: up to `window` POSTs at once while
// tickets last, first the warm-up's and then, once `warm` and `go` let it,
// the timed ones.
void CurlLoop(const std::string& url, const std::string& body, int window, Tickets& warm_up, Tickets& timed,
              std::barrier<>& warm, std::barrier<>& go, std::atomic<int>& failed) {
  CURLM* multi = curl_multi_init();
  curl_slist* headers = SameHeaders();
  auto sink = +[](char*, size_t size, size_t n, void*) -> size_t { return size * n; };
  auto add = [&](CURL* e) {
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 30000L);
    curl_multi_add_handle(multi, e);
  };
  std::vector<CURL*> spare;
  auto phase = [&](Tickets& tickets) {
    int running = 0;
    for (int i = 0; i < window && tickets.Take(); ++i, ++running) {
      CURL* e = spare.empty() ? curl_easy_init() : spare.back();
      if (!spare.empty()) spare.pop_back();
      add(e);
    }
    while (running > 0) {
      int still = 0;
      curl_multi_perform(multi, &still);
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
        if (m->msg != CURLMSG_DONE) continue;
        long status = 0;
        curl_easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &status);
        if (m->data.result != CURLE_OK || status < 200 || status > 299) ++failed;
        CURL* e = m->easy_handle;
        curl_multi_remove_handle(multi, e);
        if (tickets.Take()) {
          add(e);
        } else {
          spare.push_back(e);
          --running;
        }
      }
      if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
  };
  phase(warm_up);
  warm.arrive_and_wait();
  go.arrive_and_wait();
  phase(timed);
  for (CURL* e : spare) curl_easy_cleanup(e);
  curl_slist_free_all(headers);
  curl_multi_cleanup(multi);
}

double RunCurl(const std::string& url, int deliveries, int threads, int window) {
  auto body = features::handlers::webhook::BuildBody("artifact", "deployed", kPayload, "");
  std::atomic<int> failed{0};
  Tickets warm_up(WarmUpCount(window)), timed(deliveries);
  std::barrier<> warm(threads + 1), go(threads + 1);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back(CurlLoop, std::cref(url), std::cref(*body), std::max(1, window / threads), std::ref(warm_up),
                      std::ref(timed), std::ref(warm), std::ref(go), std::ref(failed));
  }
  warm.arrive_and_wait();
  const auto t0 = Clock::now();
  go.arrive_and_wait();
  for (auto& t : pool) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (failed > 0) std::fprintf(stderr, "curl: %d POSTs failed\n", failed.load());
  return deliveries / secs;
}

// The 50th and 99th percentiles of `us`, in microseconds.
std::pair<double, double> Percentiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))]; };
  return {at(0.50), at(0.99)};
}

// One delivery at a time through the handler: the time from Handle to the
// end of the answer, for each of `count` deliveries.
std::vector<double> LatencyOurs(const std::string& url, int count) {
  Ours ours(url, 1);
  std::vector<double> us;
  us.reserve(count);
  std::mutex mu;
  std::condition_variable cv;
  for (int i = 0; i < count; ++i) {
    bool done = false, ok = false;
    const auto t0 = Clock::now();
    ours.Deliver([&](zv::Status st) {
      std::lock_guard lock(mu);
      done = true;
      ok = bool(st);
      cv.notify_one();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
    if (!ok) std::fprintf(stderr, "zv: a delivery failed\n");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return us;
}

// A curl handle for one POST at a time to `url` with `headers`, its
// connection kept alive between them; the answers are dropped.
CURL* KeptAliveHandle(const std::string& url, curl_slist* headers) {
  CURL* e = curl_easy_init();
  auto sink = +[](char*, size_t size, size_t n, void*) -> size_t { return size * n; };
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, sink);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 30000L);
  return e;
}

// The same POST, one at a time, on one kept-alive curl handle.
std::vector<double> LatencyCurl(const std::string& url, int count) {
  auto body = features::handlers::webhook::BuildBody("artifact", "deployed", kPayload, "");
  curl_slist* headers = SameHeaders();
  CURL* e = KeptAliveHandle(url, headers);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body->c_str());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  std::vector<double> us;
  us.reserve(count);
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    long status = 0;
    if (curl_easy_perform(e) != CURLE_OK || (curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status), status / 100 != 2)) {
      std::fprintf(stderr, "curl: a POST failed\n");
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(e);
  return us;
}

// --- The whole road --------------------------------------------------------

// A receiver that notes when each delivery arrives (on this process's clock)
// and answers 204. Deliveries carry {"n": <sequence>} as their data.
class StampingReceiver {
 public:
  StampingReceiver() {
    zv::platform::http::ServerOptions o;
    o.worker_threads = 2;
    server_ = std::make_unique<zv::platform::http::Server>(
        std::move(o), [this](zv::platform::http::ResponseWriter& w, zv::platform::http::Request& r) {
          const auto at = Clock::now();
          const std::string body = r.Body().ReadAll(1 << 16).value_or("");
          const auto pos = body.find("\"n\":");
          if (pos != std::string::npos) {
            std::lock_guard lock(mu_);
            arrived_[std::atoi(body.c_str() + pos + 4)] = at;
            cv_.notify_all();
          }
          w.WriteHeader(204);
        });
    if (!server_->Start()) throw std::runtime_error("receiver start failed");
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(server_->Port()) + "/hook"; }
  int Port() const { return server_->Port(); }
  // When delivery `n` arrived; empty after `wait`.
  std::optional<Clock::time_point> Await(int n, std::chrono::seconds wait) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, wait, [&] { return arrived_.count(n) > 0; })) return std::nullopt;
    return arrived_[n];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, Clock::time_point> arrived_;  // guarded by mu_
  std::unique_ptr<zv::platform::http::Server> server_;
};

std::string DataOf(int n) { return "{\"n\":" + std::to_string(n) + ",\"repo\":\"libs-release\",\"path\":\"org/acme/app/1.0/app-1.0.jar\"}"; }

// Calls the subscriptions API of zv-event through the router's internal
// entry point.
bool Subscriptions(int port, const std::string& admin, const std::string& method, const std::string& path,
                   const std::string& body, int want) {
  zv::platform::http::Client client({});
  zv::platform::http::ClientRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/event/api/v1/subscriptions" + path;
  req.body = body;
  req.headers.Set("Authorization", "Bearer " + admin);
  if (!body.empty()) req.headers.Set("Content-Type", "application/json");
  auto [ctx, cancel] = zv::WithTimeout(zv::Context::Background(), std::chrono::seconds(30));
  auto res = client.Do(ctx, std::move(req));
  cancel();
  if (!res || res->status != want) {
    std::fprintf(stderr, "%s subscriptions%s: %s\n", method.c_str(), path.c_str(),
                 res ? (std::to_string(res->status) + " " + res->body).c_str() : res.error().Text().c_str());
    return false;
  }
  return true;
}

// One event at a time through the router to zv-event, which delivers it to
// this process's receiver: the time from the call to the arrival.
std::vector<double> LatencyRoad(int port, const std::string& service, const std::string& admin, int count) {
  StampingReceiver receiver;
  const std::string key = "bench-" + std::to_string(receiver.Port());
  const std::string sub = R"({"key":")" + key +
                          R"(","event_filter":{"domain":"artifacts","event_types":[]},"handlers":[{"handler_type":"webhook","url":")" +
                          receiver.Url() + R"(","secret":"secret"}]})";
  if (!Subscriptions(port, admin, "POST", "", sub, 201)) std::exit(1);
  namespace pb = com::zorvik::event::v1::event;
  auto stub = pb::EventResource::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  std::vector<double> us, answered;
  us.reserve(count);
  answered.reserve(count);
  for (int n = 0; n < count; ++n) {
    pb::Event e;
    e.set_id("lat-" + std::to_string(n));
    e.set_domain("artifacts");
    e.set_type("deployed");
    e.add_keys(key);
    e.set_payload(DataOf(n));
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    call.AddMetadata("authorization", "Bearer " + service);
    pb::PostEventReport report;
    const auto t0 = Clock::now();
    auto st = stub->PostEvent(&call, e, &report);
    answered.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!st.ok() || report.status() != pb::PostEventReport::OK) {
      std::fprintf(stderr, "road: event %d refused: %s\n", n, st.error_message().c_str());
      std::exit(1);
    }
    auto at = receiver.Await(n, std::chrono::seconds(30));
    if (!at) {
      std::fprintf(stderr, "road: event %d never arrived\n", n);
      std::exit(1);
    }
    us.push_back(std::chrono::duration<double, std::micro>(*at - t0).count());
  }
  (void)Subscriptions(port, admin, "DELETE", "/" + key, "", 204);
  const auto [a50, a99] = Percentiles(answered);
  std::fprintf(stderr, "  (PostEvent answered: p50 %.0f p99 %.0f)\n", a50, a99);
  return us;
}

// The same body POSTed straight to the same kind of receiver, one at a time
// on one kept-alive curl handle: the time from the call to the arrival.
std::vector<double> LatencyDirect(int count) {
  StampingReceiver receiver;
  const std::string url = receiver.Url();
  curl_slist* headers = SameHeaders();
  CURL* e = KeptAliveHandle(url, headers);
  std::vector<double> us;
  us.reserve(count);
  for (int n = 0; n < count; ++n) {
    auto body = features::handlers::webhook::BuildBody("artifacts", "deployed", DataOf(n), "");
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    const auto t0 = Clock::now();
    if (curl_easy_perform(e) != CURLE_OK) std::fprintf(stderr, "direct: a POST failed\n");
    auto at = receiver.Await(n, std::chrono::seconds(30));
    if (!at) {
      std::fprintf(stderr, "direct: POST %d never arrived\n", n);
      std::exit(1);
    }
    us.push_back(std::chrono::duration<double, std::micro>(*at - t0).count());
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(e);
  return us;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc == 4 && (mode == "zv-latency" || mode == "curl-latency")) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const int count = std::atoi(argv[3]);
    if (count <= 0) return 2;
    const auto [p50, p99] = Percentiles(mode == "zv-latency" ? LatencyOurs(argv[2], count) : LatencyCurl(argv[2], count));
    std::printf("%.1f %.1f\n", p50, p99);
    curl_global_cleanup();
    return 0;
  }
  if (argc == 6 && (mode == "road" || mode == "direct")) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const int count = std::atoi(argv[5]);
    if (count <= 0) return 2;
    const auto [p50, p99] =
        Percentiles(mode == "road" ? LatencyRoad(std::atoi(argv[2]), argv[3], argv[4], count) : LatencyDirect(count));
    std::printf("%.1f %.1f\n", p50, p99);
    curl_global_cleanup();
    return 0;
  }
  if (argc != 6 || (mode != "zv" && mode != "curl")) {
    std::fprintf(stderr, "usage: %s zv|curl URL DELIVERIES THREADS IN_FLIGHT\n"
                 "       %s zv-latency|curl-latency URL COUNT\n"
                 "       %s road|direct INTERNAL_PORT SERVICE_TOKEN ADMIN_TOKEN COUNT\n", argv[0], argv[0], argv[0]);
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string url = argv[2];
  const int deliveries = std::atoi(argv[3]), threads = std::atoi(argv[4]), window = std::atoi(argv[5]);
  const double rate = mode == "zv" ? RunOurs(url, deliveries, threads, window) : RunCurl(url, deliveries, threads, window);
  std::printf("%.0f\n", rate);
  curl_global_cleanup();
  return 0;
}
