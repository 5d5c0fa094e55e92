// Webhook deliveries per second: our handler (body build, headers, client
// on curl multi and Asio) against a plain curl-multi POST loop sending the
// same body to the same receiver, with the same threads and the same number
// of requests in flight. Not a test; bench/event/run.sh runs it.
//
//   zv_bench_event_delivery zv|curl URL DELIVERIES THREADS IN_FLIGHT
//   zv_bench_event_delivery zv-latency|curl-latency URL COUNT   (p50 p99 in µs)
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commons/log/logger.h"
#include "event/features/handlers/webhook/webhook.h"
#include "event/utils/tracing/tracing.h"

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
    zv::event::config::WebhookConfig c;
    c.Timeout = std::chrono::seconds(30);
    c.RetryCount = 1;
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
  static zv::platform::http::ClientOptions Options() {
    zv::platform::http::ClientOptions options;
    options.timeout = std::chrono::seconds(30);
    return options;
  }
  // Starts one delivery; `done` gets its outcome.
  void Deliver(std::function<void(zv::Status)> done) {
    auto h = *factory.CreateHandler("bench", record);
    h->Handle(ctx, logger, event, std::move(done));
  }

  std::shared_ptr<NoLogger> logger = std::make_shared<NoLogger>();
  std::shared_ptr<features::handlers::webhook::WebhookClient> client;
  features::handlers::webhook::HandlerFactory factory;
  storage::WebhookHandler record;
  const zv::Context ctx = zv::Context::Background().WithValue(utils::tracing::kUberTraceIdKey, std::string("1:2:0:1"));
  features::handlers::Event event;
};

double RunOurs(const std::string& url, int deliveries, int threads, int window) {
  Ours ours(url, threads);
  const int window_now = std::min(deliveries, window);
  Chain chain(deliveries, window_now);
  std::function<void()> deliver = [&] {
    ours.Deliver([&](zv::Status st) {
      if (chain.Done(bool(st))) deliver();
    });
  };
  const auto t0 = Clock::now();
  chain.Run(deliver);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (chain.Failed() > 0) std::fprintf(stderr, "zv: %d deliveries failed\n", chain.Failed());
  return deliveries / secs;
}

// The header fields a delivery of RunOurs carries, in its order.
curl_slist* SameHeaders() {
  curl_slist* headers = nullptr;
  for (const char* line : {"Content-Type: application/json", "X-Zorvik-Event-Auth: secret",
                           "X-Zorvik-Service-Id: zvev@bench", "X-Zorvik-Node-Id: n1",
                           "User-Agent: Zorvik Event/1.0.0 (revision: 0000000, build date: 1970-01-01T00:00:00Z)",
                           "uber-trace-id: 1:2:0:1", "Expect:"}) {
    headers = curl_slist_append(headers, line);
  }
  return headers;
}

// One thread's plain curl-multi loop: `count` POSTs, `window` at once.
void CurlLoop(const std::string& url, const std::string& body, int count, int window, std::atomic<int>& failed) {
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
  int started = 0, done = 0;
  for (; started < std::min(window, count); ++started) add(curl_easy_init());
  while (done < count) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg != CURLMSG_DONE) continue;
      long status = 0;
      curl_easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &status);
      if (m->data.result != CURLE_OK || status < 200 || status > 299) ++failed;
      ++done;
      CURL* e = m->easy_handle;
      curl_multi_remove_handle(multi, e);
      if (started < count) {
        ++started;
        add(e);
      } else {
        curl_easy_cleanup(e);
      }
    }
    if (done < count) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  curl_slist_free_all(headers);
  curl_multi_cleanup(multi);
}

double RunCurl(const std::string& url, int deliveries, int threads, int window) {
  auto body = features::handlers::webhook::BuildBody("artifact", "deployed", kPayload, "");
  std::atomic<int> failed{0};
  std::vector<std::thread> pool;
  const auto t0 = Clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back(CurlLoop, std::cref(url), std::cref(*body), deliveries / threads, std::max(1, window / threads),
                      std::ref(failed));
  }
  for (auto& t : pool) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (failed > 0) std::fprintf(stderr, "curl: %d POSTs failed\n", failed.load());
  return (deliveries / threads) * threads / secs;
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

// The same POST, one at a time, on one kept-alive curl handle.
std::vector<double> LatencyCurl(const std::string& url, int count) {
  auto body = features::handlers::webhook::BuildBody("artifact", "deployed", kPayload, "");
  CURL* e = curl_easy_init();
  curl_slist* headers = SameHeaders();
  auto sink = +[](char*, size_t size, size_t n, void*) -> size_t { return size * n; };
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body->c_str());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, sink);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 30000L);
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
  if (argc != 6 || (mode != "zv" && mode != "curl")) {
    std::fprintf(stderr, "usage: %s zv|curl URL DELIVERIES THREADS IN_FLIGHT\n"
                 "       %s zv-latency|curl-latency URL COUNT\n", argv[0], argv[0]);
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
