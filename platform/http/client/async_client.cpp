#include "platform/http/client/async_client.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/http/client/transfer.h"

namespace zv::platform::http {

namespace net = boost::asio;

namespace {

constexpr std::size_t kMinIdleHandles = 64;

// Whole milliseconds from `t` to now.
std::chrono::milliseconds Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t);
}

// A curl handle with its state between calls, kept for the next call.
struct Handle {
  CURL* easy = nullptr;
  client_internal::EasyState state;
};

struct Call {
  // The call's transfer, made in place: one allocation per call, small
  // enough for the allocator's per-thread cache (the handle's state, kept
  // with the handle, is not part of it).
  template <class Request>
  Call(const ClientOptions& options, Request request, const zv::Context& ctx)
      : transfer(options, std::move(request), ctx) {}
  client_internal::Transfer transfer;
  AsyncClient::Callback done;
  const void* ctx_key = nullptr;   // its context's EndKey, while watched (from Add on)
  std::unique_ptr<Handle> handle;  // while the call has one
  CURL* easy = nullptr;            // handle's
  std::size_t index = 0;           // in the loop's list of running calls
  std::chrono::steady_clock::time_point started;  // when Start took it
  // Its entry in the loop's deadlines, while it has a time limit and runs.
  std::optional<std::multimap<std::chrono::steady_clock::time_point, Call*>::iterator> deadline;
  bool completed = false;  // once its callback has been called
  bool queued = false;     // it waited for a connection of its lane
  std::string lane;        // with a per-host cap: what its connection is to
  // While it waits for a connection of its lane: its place in the queue.
  std::optional<std::list<std::shared_ptr<Call>>::iterator> waiting;
};

// Interest in one socket of curl's, watched through the Asio reactor.
struct Watch {
  explicit Watch(net::io_context& ioc, int fd, std::uint64_t generation) : sd(ioc, fd), generation(generation) {}
  net::posix::stream_descriptor sd;
  std::uint64_t generation;
  int want = 0;  // CURL_POLL_IN / OUT / INOUT
  bool busy = false;  // a connection socket that a call uses
  bool reading = false;
  bool writing = false;
};

// One thread: an io_context driving one multi handle. Everything but
// Post() runs on that thread.
class Shard;

// The shard whose loop runs on this thread, if any.
thread_local Shard* current_shard = nullptr;

class Shard {
 public:
  Shard(const void* owner, const ClientOptions& options)
      : owner_(owner), options_(options), timer_(ioc_), deadline_timer_(ioc_), work_(ioc_.get_executor()) {
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Shard::OnSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Shard::OnTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    SetConnectionLimit();
    thread_ = std::thread([this] {
      current_shard = this;
      ioc_.run();
      current_shard = nullptr;
    });
  }

  ~Shard() {
    net::post(ioc_, [this] { Shutdown(); });
    work_.reset();
    thread_.join();
    curl_multi_cleanup(multi_);
    for (auto& h : idle_easy_) curl_easy_cleanup(h->easy);
  }

  // Starts a call of `request` (a ClientRequest, or a shared one).
  template <class Request>
  void Start(const zv::Context& ctx, Request request, AsyncClient::Callback done) {
    auto call = std::make_shared<Call>(options_, std::move(request), ctx);
    call->done = std::move(done);
    call->started = std::chrono::steady_clock::now();
    ++open_;
    // Calls queue here and one wake-up of the loop takes all that queued
    // meanwhile: no post (and no eventfd write) per call under load.
    bool wake = false;
    {
      std::lock_guard lock(pending_mu_);
      wake = pending_.empty();
      pending_.push_back(std::move(call));
    }
    if (wake) net::post(ioc_, [this] { AddPending(); });
  }

  // Calls started here and not yet completed.
  std::size_t Open() const { return open_.load(std::memory_order_relaxed); }

  // True when `owner`'s shard runs on the calling thread.
  static Shard* Current(const void* owner) {
    return current_shard != nullptr && current_shard->owner_ == owner ? current_shard : nullptr;
  }

  void After(std::chrono::milliseconds delay, std::function<void()> fn) {
    net::post(ioc_, [this, delay, fn = std::move(fn)]() mutable {
      if (closed_) return;
      auto timer = std::make_shared<net::steady_timer>(ioc_, delay);
      timers_.insert(timer);
      timer->async_wait([this, timer, fn = std::move(fn)](boost::system::error_code ec) {
        timers_.erase(timer);
        if (!ec) fn();
      });
    });
  }

  void Schedule(const zv::Context& ctx, std::chrono::nanoseconds delay, std::function<void(Status)> fn) {
    auto wait = std::make_shared<Wait>(ioc_, std::move(fn));
    net::post(ioc_, [this, wait, ctx, delay] {
      if (closed_) return wait->Fire(Fail(Error("http client closed", ErrorKind::kCanceled)));
      waits_.insert(wait);
      std::weak_ptr<Wait> weak = wait;
      wait->on_ctx_done = ctx.OnDone([this, weak, ctx] {
        net::post(ioc_, [this, weak, ctx] {
          auto w = weak.lock();
          if (!w || !waits_.erase(w)) return;
          w->timer.cancel();
          w->Fire(Fail(ctx.Err().value_or(Error("context ended", ErrorKind::kCanceled))));
        });
      });
      wait->timer.expires_after(delay);
      wait->timer.async_wait([this, wait](boost::system::error_code ec) {
        if (ec || !waits_.erase(wait)) return;
        wait->Fire(Ok());
      });
    });
  }

 private:
  // A timer that a context or the client's close can end early.
  struct Wait {
    Wait(net::io_context& ioc, std::function<void(Status)> fn) : timer(ioc), fn(std::move(fn)) {}
    void Fire(Status st) {
      on_ctx_done.Reset();
      auto f = std::move(fn);
      if (f) f(std::move(st));
    }
    net::steady_timer timer;
    std::function<void(Status)> fn;
    zv::ContextCallback on_ctx_done;
  };

  void AddPending() {
    {
      std::lock_guard lock(pending_mu_);
      batch_.swap(pending_);
    }
    SetConnectionLimit();
    for (auto& call : batch_) Add(call);
    batch_.clear();
  }

  // Takes a call in: to curl at once, or behind the calls that hold its
  // lane's connections. The per-host cap is kept here, not by curl: curl
  // walks its whole queue of waiting calls for each call it removes, and
  // ends none of them at its time limit.
  void Add(const std::shared_ptr<Call>& call) {
    if (closed_) return Complete(call, Fail(call->transfer.Wrap(Error("http client closed", ErrorKind::kCanceled))));
    WatchContext(*call);
    if (options_.max_connections_per_host != 0) {
      call->lane = call->transfer.Lane();
      Lane& lane = lanes_[call->lane];
      if (lane.running >= options_.max_connections_per_host) {
        call->waiting = lane.waiting.insert(lane.waiting.end(), call);
        call->queued = true;
        WatchDeadline(*call);
        return;
      }
      ++lane.running;
    }
    WatchDeadline(*call);
    if (!Run(call)) ReleaseSlot(call->lane);
  }

  // Hands a call to curl; its lane, if any, counts it already. False when
  // it could not start and has been completed with the reason.
  bool Run(const std::shared_ptr<Call>& call) {
    if (!TakeEasy(*call)) {
      Complete(call, Fail(call->transfer.Wrap(Error("cannot create a curl handle", ErrorKind::kUnavailable))));
      return false;
    }
    CURL* easy = call->easy;
    // What it waited for its lane counts against its limit.
    const auto spent = call->queued ? Since(call->started) : std::chrono::milliseconds(0);
    if (auto st = call->transfer.Configure(easy, call->handle->state, spent); !st) {
      Release(*call);
      Complete(call, Fail(st.error()));
      return false;
    }
    if (call->transfer.ResetHandle()) {
      curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &Shard::OnSocketOpened);
      curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
      curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Shard::OnCloseSocket);
      curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    }
    // Found again from the handle through its private pointer.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, call.get());
    call->index = calls_.size();
    calls_.push_back(call);
    curl_multi_add_handle(multi_, easy);
    return true;
  }

  // The slot of a lane that a call held is free: the first call waiting
  // for the lane that can start takes it.
  void ReleaseSlot(const std::string& name) {
    if (name.empty()) return;
    auto it = lanes_.find(name);
    if (it == lanes_.end()) return;
    Lane& lane = it->second;
    const auto now = std::chrono::steady_clock::now();
    while (!lane.waiting.empty() && !closed_) {
      auto next = std::move(lane.waiting.front());
      lane.waiting.pop_front();
      next->waiting.reset();
      // One whose time is up ends here rather than open a connection.
      const auto limit = next->transfer.OwnLimit();
      if (limit.count() > 0 && now - next->started >= limit) {
        Complete(next, Fail(next->transfer.TimedOut(Since(next->started))));
        continue;
      }
      // From now on curl ends it, and the loop only if curl is late.
      UnwatchDeadline(*next);
      WatchDeadline(*next);
      if (Run(next)) return;
    }
    if (--lane.running == 0 && lane.waiting.empty()) lanes_.erase(it);
  }

  // Takes a call out of its lane's queue, before it ever ran.
  void Unqueue(const std::shared_ptr<Call>& call) {
    auto it = lanes_.find(call->lane);
    if (it != lanes_.end() && call->waiting) it->second.waiting.erase(*call->waiting);
    call->waiting.reset();
  }

  // Ends a call, running or waiting for its lane, with `result`; nothing
  // for one that has ended meanwhile (a call of a list being ended may end
  // while an earlier one of the list frees its lane's slot).
  void End(const std::shared_ptr<Call>& call, Result<ClientResponse> result) {
    if (call->completed) return;
    if (call->waiting) {
      Unqueue(call);
    } else {
      Remove(call);
    }
    Complete(call, std::move(result));
  }

  // curl ends a call at its time limit, but not one that waits for a
  // connection to its host (the per-host cap), and a loop that curl keeps
  // busy is late. The loop ends a waiting call at its limit, and one that
  // curl runs past the limit and a fiftieth of it.
  void WatchDeadline(Call& call) {
    const auto limit = call.transfer.OwnLimit();
    if (limit.count() <= 0) return;
    const auto slack = call.waiting ? std::chrono::milliseconds(0) : std::max(limit / 50, std::chrono::milliseconds(1));
    const auto at = call.started + limit + slack;
    call.deadline = deadlines_.emplace(at, &call);
    if (deadlines_.begin() == *call.deadline) ArmDeadlineTimer();
  }

  void UnwatchDeadline(Call& call) {
    if (!call.deadline) return;
    deadlines_.erase(*call.deadline);
    call.deadline.reset();
  }

  void ArmDeadlineTimer() {
    if (deadlines_.empty()) return;
    deadline_timer_.expires_at(deadlines_.begin()->first);  // cancels a wait in flight
    deadline_timer_.async_wait([this](boost::system::error_code ec) {
      if (ec || closed_) return;
      EndLateCalls();
    });
  }

  void EndLateCalls() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<Call>> late;
    for (auto it = deadlines_.begin(); it != deadlines_.end() && it->first <= now; ++it) {
      Call* c = it->second;
      if (c->waiting) {
        late.push_back(**c->waiting);
      } else if (c->index < calls_.size() && calls_[c->index].get() == c) {
        late.push_back(calls_[c->index]);
      }
    }
    for (auto& c : late) End(c, Fail(c->transfer.TimedOut(Since(c->started))));
    ArmDeadlineTimer();
  }

  // Ends the call when its context ends. The calls under one context (most
  // run under the application's) share one registration with it: no lock
  // of the context's, which every loop shares, per call.
  void WatchContext(Call& call) {
    const zv::Context& ctx = call.transfer.Ctx();
    const void* key = ctx.EndKey();
    if (key == nullptr) return;  // never ends
    auto [it, fresh] = ctx_watches_.try_emplace(key);
    ++it->second.calls;
    call.ctx_key = key;
    if (fresh) {
      it->second.on_done = ctx.OnDone([this, key] { net::post(ioc_, [this, key] { EndCalls(key); }); });
    }
  }

  void UnwatchContext(Call& call) {
    if (call.ctx_key == nullptr) return;
    auto it = ctx_watches_.find(call.ctx_key);
    call.ctx_key = nullptr;
    if (it != ctx_watches_.end() && --it->second.calls == 0) ctx_watches_.erase(it);
  }

  // The calls under the context `key` once it ended. Only those whose
  // context has ended: the key of a context gone may be another's by now.
  void EndCalls(const void* key) {
    if (!ctx_watches_.contains(key)) return;  // its calls completed meanwhile
    std::vector<std::shared_ptr<Call>> ended;
    for (const auto& c : calls_) {
      if (c->ctx_key == key && c->transfer.Ctx().Done()) ended.push_back(c);
    }
    for (const auto& [name, lane] : lanes_) {
      for (const auto& c : lane.waiting) {
        if (c->ctx_key == key && c->transfer.Ctx().Done()) ended.push_back(c);
      }
    }
    for (auto& c : ended) End(c, Fail(c->transfer.Wrap(*c->transfer.Ctx().Err())));
  }

  // Gives `call` an idle handle, or a new one; false when none can be made.
  bool TakeEasy(Call& call) {
    if (!idle_easy_.empty()) {
      call.handle = std::move(idle_easy_.back());
      idle_easy_.pop_back();
    } else {
      CURL* easy = curl_easy_init();
      if (easy == nullptr) return false;
      call.handle = std::make_unique<Handle>();
      call.handle->easy = easy;
    }
    call.easy = call.handle->easy;
    return true;
  }

  // Keeps the call's handle for the next call, as many as the idle
  // connections kept (at least a few dozen): a burst of calls leaves its
  // handles and their buffers behind otherwise.
  void Release(Call& call) {
    if (idle_easy_.size() < std::max<std::size_t>(options_.max_idle_connections, kMinIdleHandles)) {
      idle_easy_.push_back(std::move(call.handle));
    } else {
      curl_easy_cleanup(call.handle->easy);
      call.handle.reset();
    }
    call.easy = nullptr;
  }

  void Remove(const std::shared_ptr<Call>& call) {
    curl_multi_remove_handle(multi_, call->easy);
    // Out of the list by moving the last one into its place.
    const std::size_t at = call->index;
    if (at + 1 != calls_.size()) {
      calls_[at] = std::move(calls_.back());
      calls_[at]->index = at;
    }
    calls_.pop_back();
    Release(*call);
    ReleaseSlot(call->lane);
  }

  // The cap is on idle connections, but curl's limit counts the whole cache
  // (it closes the oldest idle connection when a call ends with more open):
  // at the cap alone every call beyond it would end by closing a connection
  // and the next would open one. The limit is the cap plus the connections
  // in use (sockets curl watches) and one for each call queued to be added,
  // which takes an idle one; curl applies it as a call ends, while that
  // call's connection still counts as in use.
  void SetConnectionLimit() {
    if (options_.max_idle_connections == 0) return;
    const std::size_t open = open_.load(std::memory_order_relaxed);
    const std::size_t queued = open > calls_.size() ? open - calls_.size() : 0;
    const std::size_t held = busy_ + queued;
    const long limit = static_cast<long>(options_.max_idle_connections + (held == 0 ? 0 : held - 1));
    if (limit == connection_limit_) return;  // called several times a call; mostly unchanged
    connection_limit_ = limit;
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, limit);
  }

  // Counts the connection sockets curl watches for a call.
  void SetBusy(Watch& w, bool busy) {
    if (w.busy == busy) return;
    w.busy = busy;
    busy ? ++busy_ : --busy_;
    SetConnectionLimit();
  }

  void Complete(const std::shared_ptr<Call>& call, Result<ClientResponse> result) {
    call->completed = true;
    UnwatchContext(*call);
    UnwatchDeadline(*call);
    auto done = std::move(call->done);
    --open_;
    if (done) done(std::move(result));
    SetConnectionLimit();  // after `done`, which may have started the next call
  }

  void CheckDone() {
    // Every message is read before any handle is removed: curl looks for a
    // removed handle's message in the whole queue, so removing each as it
    // is read costs the square of the calls that ended together.
    int queued = 0;
    std::vector<std::pair<std::shared_ptr<Call>, CURLcode>> done;
    done.swap(done_);  // its room, kept from the last time
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      void* found = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &found);
      auto* running = static_cast<Call*>(found);
      // Only a handle of a call still listed here (set in Add).
      if (running == nullptr || running->index >= calls_.size() || calls_[running->index].get() != running) continue;
      done.emplace_back(calls_[running->index], msg->data.result);
    }
    for (auto& [call, code] : done) {
      auto result = call->transfer.Finish(call->easy, code);
      // A call that waited for a connection past its limit is reported by
      // curl as a host that failed to resolve "after 0 ms"; for one that
      // waited for its lane, curl counts only its own part of the time.
      if (code == CURLE_OPERATION_TIMEDOUT && !result && result.error().Kind() == ErrorKind::kDeadlineExceeded &&
          (call->queued || result.error().Text().find("timed out after") == std::string::npos)) {
        result = Fail(call->transfer.TimedOut(Since(call->started)));
      }
      Remove(call);
      Complete(call, std::move(result));
    }
    done.clear();
    if (done.capacity() <= 4096) done_.swap(done);
  }

  void Action(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    CheckDone();
  }

  // curl's socket callback: what to watch on `fd`.
  static int OnSocket(CURL*, curl_socket_t fd, int what, void* self_ptr, void*) {
    auto* self = static_cast<Shard*>(self_ptr);
    if (what == CURL_POLL_REMOVE) {
      // A connection going idle in curl's cache keeps its registration with
      // the reactor (a removal and a new registration per call otherwise);
      // it goes when curl closes the socket. Other sockets (the resolver's)
      // are closed without telling us and go now.
      Watch* found = self->FindWatch(fd);
      if (found != nullptr && self->IsConnection(fd)) {
        Watch& w = *found;
        self->SetBusy(w, false);
        w.want = 0;
        if (w.reading || w.writing) {
          boost::system::error_code ec;
          w.sd.cancel(ec);
        }
        // What is still queued for the socket is stale from now on.
        w.generation = ++self->generation_;
        w.reading = w.writing = false;
        return 0;
      }
      self->Forget(fd);
      return 0;
    }
    if (fd < 0) return 0;
    Watch* w = self->FindWatch(fd);
    if (w == nullptr) {
      if (static_cast<std::size_t>(fd) >= self->watches_.size()) self->watches_.resize(static_cast<std::size_t>(fd) + 1);
      self->watches_[fd] = std::make_unique<Watch>(self->ioc_, fd, ++self->generation_);
      w = self->watches_[fd].get();
    }
    w->want = what;
    if (self->IsConnection(fd)) self->SetBusy(*w, true);
    self->Arm(fd);
    return 0;
  }

  // Connection sockets: these are closed through OnCloseSocket.
  static int OnSocketOpened(void* self_ptr, curl_socket_t fd, curlsocktype purpose) {
    auto* self = static_cast<Shard*>(self_ptr);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
    self->Forget(fd);  // a watch left for an earlier socket of that number
    self->MarkConnection(fd, true);
    return CURL_SOCKOPT_OK;
  }

  static int OnCloseSocket(void* self_ptr, curl_socket_t fd) {
    auto* self = static_cast<Shard*>(self_ptr);
    self->MarkConnection(fd, false);
    self->Forget(fd);
    return ::close(fd);
  }

  void Forget(curl_socket_t fd) {
    Watch* w = FindWatch(fd);
    if (w == nullptr) return;
    SetBusy(*w, false);
    boost::system::error_code ec;
    w->sd.cancel(ec);
    w->sd.release();  // curl owns and closes the descriptor
    watches_[fd].reset();
  }

  Watch* FindWatch(curl_socket_t fd) const {
    return fd >= 0 && static_cast<std::size_t>(fd) < watches_.size() ? watches_[fd].get() : nullptr;
  }

  bool IsConnection(curl_socket_t fd) const {
    return fd >= 0 && static_cast<std::size_t>(fd) < connections_.size() && connections_[fd];
  }

  void MarkConnection(curl_socket_t fd, bool connection) {
    if (fd < 0) return;
    if (static_cast<std::size_t>(fd) >= connections_.size()) {
      if (!connection) return;
      connections_.resize(static_cast<std::size_t>(fd) + 1, false);
    }
    connections_[fd] = connection;
  }

  // Starts the waits `want` asks for. The reactor reports edges only, but
  // each wait it starts on an idle descriptor re-registers it
  // (EPOLL_CTL_MOD), and the kernel then reports a descriptor that is ready
  // already (or still, after curl took only part of what is there): nothing
  // is missed without a poll of our own per wait.
  void Arm(curl_socket_t fd) {
    Watch* found = FindWatch(fd);
    if (found == nullptr) return;
    Watch& w = *found;
    if ((w.want & CURL_POLL_IN) && !w.reading) {
      w.reading = true;
      w.sd.async_wait(net::posix::descriptor_base::wait_read,
                      [this, fd, gen = w.generation](boost::system::error_code ec) { OnReady(fd, gen, true, ec); });
    }
    if ((w.want & CURL_POLL_OUT) && !w.writing) {
      w.writing = true;
      w.sd.async_wait(net::posix::descriptor_base::wait_write,
                      [this, fd, gen = w.generation](boost::system::error_code ec) { OnReady(fd, gen, false, ec); });
    }
  }

  void Service(curl_socket_t fd, int events) {
    Action(fd, events);
    Arm(fd);
  }

  void OnReady(curl_socket_t fd, std::uint64_t gen, bool read, boost::system::error_code ec) {
    Watch* w = FindWatch(fd);
    if (w == nullptr || w->generation != gen) return;
    (read ? w->reading : w->writing) = false;
    if (ec == net::error::operation_aborted) return;
    Service(fd, ec ? CURL_CSELECT_ERR : (read ? CURL_CSELECT_IN : CURL_CSELECT_OUT));
  }

  static int OnTimer(CURLM*, long timeout_ms, void* self_ptr) {
    auto* self = static_cast<Shard*>(self_ptr);
    // Never call back into curl from inside its own callback. curl asks for
    // "now" very often: a post costs no timer re-arm (a system call each).
    if (timeout_ms == 0) {
      if (!self->timeout_posted_) {
        self->timeout_posted_ = true;
        net::post(self->ioc_, [self] {
          self->timeout_posted_ = false;
          if (!self->closed_) self->Action(CURL_SOCKET_TIMEOUT, 0);
        });
      }
      return 0;
    }
    // curl moves its deadline on nearly every call it adds or ends; a timer
    // re-armed each time costs a cancel, a handler and a timerfd update. The
    // timer is moved only to an earlier time; when it fires before curl's
    // current deadline it is set again for that.
    if (timeout_ms < 0) {
      self->deadline_.reset();
      return 0;
    }
    const auto when = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    self->deadline_ = when;
    if (self->timer_armed_ && self->timer_.expiry() <= when) return 0;
    self->ArmTimer(when);
    return 0;
  }

  void ArmTimer(std::chrono::steady_clock::time_point when) {
    timer_.expires_at(when);  // cancels a wait in flight
    timer_armed_ = true;
    timer_.async_wait([this](boost::system::error_code ec) {
      if (ec) return;  // moved earlier (a newer wait is on) or closed
      timer_armed_ = false;
      if (closed_ || !deadline_) return;
      if (*deadline_ > std::chrono::steady_clock::now()) return ArmTimer(*deadline_);
      deadline_.reset();
      Action(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  void Shutdown() {
    closed_ = true;
    timer_.cancel();
    deadline_timer_.cancel();
    for (auto& t : timers_) t->cancel();
    auto waits = std::move(waits_);
    for (auto& w : waits) {
      w->timer.cancel();
      w->Fire(Fail(Error("http client closed", ErrorKind::kCanceled)));
    }
    std::vector<std::shared_ptr<Call>> open;
    for (auto& call : calls_) open.push_back(call);
    for (const auto& [name, lane] : lanes_) open.insert(open.end(), lane.waiting.begin(), lane.waiting.end());
    for (auto& call : open) End(call, Fail(call->transfer.Wrap(Error("http client closed", ErrorKind::kCanceled))));
    for (std::size_t fd = 0; fd < watches_.size(); ++fd) Forget(static_cast<curl_socket_t>(fd));
  }

  const void* const owner_;
  const ClientOptions& options_;
  // This loop's calls started and not completed; a count per loop, so that
  // the loops share no counter.
  std::atomic<std::size_t> open_{0};
  std::mutex pending_mu_;
  std::vector<std::shared_ptr<Call>> pending_;  // guarded by pending_mu_
  std::vector<std::shared_ptr<Call>> batch_;    // the loop's: being added
  net::io_context ioc_;
  net::steady_timer timer_;
  net::steady_timer deadline_timer_;  // for the first of deadlines_
  // The running calls with a time limit, by when the loop ends them.
  std::multimap<std::chrono::steady_clock::time_point, Call*> deadlines_;
  // With a per-host cap: per lane, its calls that curl runs and those that
  // wait for one of them to end, first come first.
  struct Lane {
    std::size_t running = 0;
    std::list<std::shared_ptr<Call>> waiting;
  };
  std::unordered_map<std::string, Lane> lanes_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  CURLM* multi_ = nullptr;
  std::vector<std::shared_ptr<Call>> calls_;  // those added to multi_
  std::vector<std::pair<std::shared_ptr<Call>, CURLcode>> done_;  // CheckDone's, kept for its room
  // By descriptor number (bounded by the open-file limit): a lookup per
  // socket event costs no hashing.
  std::vector<std::unique_ptr<Watch>> watches_;
  std::vector<bool> connections_;  // curl's connection sockets, closed through OnCloseSocket
  std::size_t busy_ = 0;           // of them, those a call uses
  long connection_limit_ = -1;     // the CURLMOPT_MAXCONNECTS last set
  std::vector<std::unique_ptr<Handle>> idle_easy_;
  std::unordered_set<std::shared_ptr<net::steady_timer>> timers_;
  std::unordered_set<std::shared_ptr<Wait>> waits_;
  // A registration per context that calls added here run under, with the
  // count of those calls; it goes with the last of them.
  struct CtxWatch {
    zv::ContextCallback on_done;
    std::size_t calls = 0;
  };
  std::unordered_map<const void*, CtxWatch> ctx_watches_;
  std::uint64_t generation_ = 0;
  bool closed_ = false;
  bool timeout_posted_ = false;
  // curl's deadline, and whether timer_ has a wait on (for no later time).
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool timer_armed_ = false;
  std::thread thread_;
};

}  // namespace

struct AsyncClient::Impl {
  ClientOptions options;
  std::atomic<std::size_t> next{0};
  std::vector<std::unique_ptr<Shard>> shards;
};

AsyncClient::AsyncClient(ClientOptions options, std::size_t threads) : impl_(std::make_unique<Impl>()) {
  client_internal::GlobalInit();
  impl_->options = std::move(options);
  if (threads == 0) threads = 1;
  for (std::size_t i = 0; i < threads; ++i) impl_->shards.push_back(std::make_unique<Shard>(impl_.get(), impl_->options));
}

AsyncClient::~AsyncClient() { impl_->shards.clear(); }

namespace {

// A call started from one of the client's own threads (a retry, or the next
// call from a completion) stays on that thread's loop: no hand-over.
Shard& ShardFor(AsyncClient::Impl& impl) {
  Shard* shard = Shard::Current(&impl);
  return shard != nullptr ? *shard : *impl.shards[impl.next++ % impl.shards.size()];
}

}  // namespace

void AsyncClient::Do(const zv::Context& ctx, ClientRequest request, Callback done) {
  ShardFor(*impl_).Start(ctx, std::move(request), std::move(done));
}

void AsyncClient::Do(const zv::Context& ctx, std::shared_ptr<const ClientRequest> request, Callback done) {
  ShardFor(*impl_).Start(ctx, std::move(request), std::move(done));
}

void AsyncClient::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  impl_->shards[impl_->next++ % impl_->shards.size()]->After(delay, std::move(fn));
}

void AsyncClient::Schedule(const zv::Context& ctx, std::chrono::nanoseconds delay, std::function<void(Status)> fn) {
  impl_->shards[impl_->next++ % impl_->shards.size()]->Schedule(ctx, delay, std::move(fn));
}

std::size_t AsyncClient::InFlight() const {
  std::size_t n = 0;
  for (const auto& shard : impl_->shards) n += shard->Open();
  return n;
}

}  // namespace zv::platform::http
