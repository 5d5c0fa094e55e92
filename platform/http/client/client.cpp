#include "platform/http/client/client.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/http/client/transfer.h"

namespace zv::platform::http {

// A connection slot: an easy handle in a multi handle of its own, so that a
// blocking call can be woken when its context ends; the multi keeps the
// connection alive between calls.
struct Slot {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  client_internal::EasyState state;  // `easy`'s between calls
  ~Slot() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

struct Client::Impl {
  ClientOptions options;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Slot>> idle;
  std::size_t in_use = 0;

  // A free slot; waits while the connection limit is reached, until the
  // context ends or `until` (when set) passes: then an error, of kind
  // kDeadlineExceeded for `until`.
  Result<std::unique_ptr<Slot>> Acquire(const zv::Context& ctx,
                                        std::optional<std::chrono::steady_clock::time_point> until) {
    std::size_t limit = options.max_connections_per_host;
    // Registered before locking: an ended context runs it at once.
    zv::ContextCallback woken;
    if (limit != 0) {
      woken = ctx.OnDone([this] {
        std::lock_guard l(mu);
        cv.notify_all();
      });
    }
    std::unique_lock lock(mu);
    if (limit != 0 && in_use >= limit) {
      const auto free = [&] { return in_use < limit || ctx.Done(); };
      if (until) {
        cv.wait_until(lock, *until, free);
      } else {
        cv.wait(lock, free);
      }
      if (in_use >= limit) {
        if (auto err = ctx.Err()) return Fail(*err);
        return Fail(Error("no connection came free in time", ErrorKind::kDeadlineExceeded));
      }
    }
    ++in_use;
    if (!idle.empty()) {
      auto slot = std::move(idle.back());
      idle.pop_back();
      if (slot->multi == nullptr) slot->multi = curl_multi_init();
      if (slot->multi == nullptr) {
        --in_use;
        return Fail(Error("http client: cannot create a curl handle", ErrorKind::kUnavailable));
      }
      return slot;
    }
    lock.unlock();
    auto slot = std::make_unique<Slot>();
    slot->easy = curl_easy_init();
    slot->multi = curl_multi_init();
    if (slot->easy == nullptr || slot->multi == nullptr) {
      Release(nullptr);
      return Fail(Error("http client: cannot create a curl handle", ErrorKind::kUnavailable));
    }
    return slot;
  }

  // Returns a slot to the idle list; past the idle limit the slot and its
  // connection are closed instead (outside the lock).
  void Release(std::unique_ptr<Slot> slot) {
    {
      std::lock_guard lock(mu);
      --in_use;
      if (slot && (options.max_idle_connections == 0 || idle.size() < options.max_idle_connections)) {
        idle.push_back(std::move(slot));
      }
    }
    cv.notify_one();
  }
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  client_internal::GlobalInit();
  impl_->options = std::move(options);
}

Client::~Client() = default;

const ClientOptions& Client::Options() const { return impl_->options; }

Result<ClientResponse> Client::Do(const zv::Context& ctx, ClientRequest request) const {
  client_internal::Transfer transfer(impl_->options, std::move(request), ctx);
  // The wait for a connection counts against the call's own limit.
  const auto started = std::chrono::steady_clock::now();
  const auto limit = transfer.OwnLimit();
  std::optional<std::chrono::steady_clock::time_point> until;
  if (limit.count() > 0) until = started + limit;
  auto slot = impl_->Acquire(ctx, until);
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (!slot) {
    if (slot.error().Kind() == ErrorKind::kDeadlineExceeded && !ctx.Err()) return Fail(transfer.TimedOut(spent));
    return Fail(transfer.Wrap(slot.error()));
  }
  CURL* easy = (*slot)->easy;
  CURLM* multi = (*slot)->multi;
  if (auto st = transfer.Configure(easy, (*slot)->state, spent); !st) {
    impl_->Release(std::move(*slot));
    return Fail(st.error());
  }
  curl_multi_add_handle(multi, easy);
  auto wake = ctx.OnDone([multi] { curl_multi_wakeup(multi); });
  CURLcode code = CURLE_OK;
  bool canceled = false;
  while (true) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) code = msg->data.result;
      }
      break;
    }
    if (ctx.Done()) {
      canceled = true;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  wake.Reset();
  curl_multi_remove_handle(multi, easy);
  Result<ClientResponse> result =
      canceled ? Result<ClientResponse>(Fail(transfer.Wrap(*ctx.Err()))) : transfer.Finish(easy, code);
  // A call that was cut short leaves its connection in an unknown state.
  if (canceled || code != CURLE_OK) {
    curl_multi_cleanup((*slot)->multi);
    (*slot)->multi = curl_multi_init();
  }
  impl_->Release(std::move(*slot));
  return result;
}

Result<ClientResponse> Client::Get(const zv::Context& ctx, std::string url, Header headers) const {
  ClientRequest r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return Do(ctx, std::move(r));
}

Result<ClientResponse> Client::Post(const zv::Context& ctx, std::string url, std::string content_type, std::string body,
                                    Header headers) const {
  ClientRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = std::move(headers);
  if (!content_type.empty()) r.headers.Set("Content-Type", content_type);
  r.body = std::move(body);
  return Do(ctx, std::move(r));
}

}  // namespace zv::platform::http
