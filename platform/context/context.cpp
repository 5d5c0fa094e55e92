#include "platform/context/context.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace zv {
namespace context_internal {

// A registered OnDone callback; id 0 marks a free slot.
struct Slot {
  std::uint64_t id = 0;
  DoneFn fn;
};

// Cancellation shared by a cancellable context and the value contexts below it.
struct CancelState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;  // guarded by mu
  // Set with err: a running context is seen without taking mu, which every
  // call under one application context would otherwise contend for.
  std::atomic<bool> ended{false};
  // Fixed before the state is shared; read without mu.
  std::optional<Context::Clock::time_point> deadline;
  // The callbacks, in slots used again once free: registering one costs no
  // allocation of its own. Guarded by mu.
  std::vector<Slot> slots;
  std::vector<std::uint32_t> free_slots;
  std::uint64_t next_id = 1;  // ids rise in the order of registration
  // The callback that Cancel is running (0: none) and the thread running it:
  // a Reset of it from another thread waits until it has returned. Guarded
  // by mu; its end is signalled on cv.
  std::uint64_t running_id = 0;
  std::thread::id running_thread;
  ContextCallback parent_link;  // our registration with the parent's state
};

// True when `state`'s deadline has passed (it may not have ended yet).
bool DeadlinePassed(const CancelState& state) {
  return state.deadline && Context::Clock::now() >= *state.deadline;
}

struct Node {
  std::shared_ptr<const Node> parent;
  const void* key = nullptr;
  std::any value;
  std::shared_ptr<CancelState> cancel;  // null for a context that never ends
};

namespace {

// Ends `state` with `err` unless it has ended already; runs its callbacks.
void Cancel(const std::shared_ptr<CancelState>& state, const Error& err) {
  // (id, slot) of each callback, run in the order they were registered. They
  // stay in their slots until their turn: one unregistered meanwhile never runs.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> order;
  {
    std::lock_guard lock(state->mu);
    if (state->err) return;
    state->err = err;
    state->ended.store(true, std::memory_order_release);
    for (std::uint32_t i = 0; i < state->slots.size(); ++i) {
      if (state->slots[i].id != 0) order.emplace_back(state->slots[i].id, i);
    }
  }
  state->cv.notify_all();
  state->parent_link.Reset();
  std::sort(order.begin(), order.end());
  const auto self = std::this_thread::get_id();
  for (const auto& [id, slot] : order) {
    {
      DoneFn fn;
      {
        std::lock_guard lock(state->mu);
        if (slot >= state->slots.size() || state->slots[slot].id != id) continue;  // unregistered
        Slot& s = state->slots[slot];
        fn = std::move(s.fn);
        s.id = 0;
        state->running_id = id;
        state->running_thread = self;
      }
      fn();
    }  // what the callback holds goes before a waiting Reset returns
    {
      std::lock_guard lock(state->mu);
      state->running_id = 0;
    }
    state->cv.notify_all();
  }
  std::lock_guard lock(state->mu);
  std::vector<Slot>().swap(state->slots);
  std::vector<std::uint32_t>().swap(state->free_slots);
}

// Ends contexts whose deadline passed, on one thread for the process started
// on first use. Timer objects are never destroyed, so a context made while
// the process ends still finds one intact; the thread is stopped and joined
// at exit (see TimerOwner). After that, Schedule does nothing and a passed
// deadline is noticed by Done, Err, OnDone and the waits instead.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() { return *Instance(); }

  void Schedule(Context::Clock::time_point when, std::weak_ptr<CancelState> state);

  // Ends the thread and waits for it. When the process ends on the timer's
  // own thread (a callback called exit), that thread is not waited for.
  void Stop() {
    bool join = false;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      queue_.clear();
      join = thread_ != nullptr && thread_->get_id() != std::this_thread::get_id();
    }
    cv_.notify_all();
    if (join) thread_->join();  // only Stop touches thread_ once stopped_ is set
  }

  // Around fork: the timer's lock is held across it, so that the child gets
  // it in a known state. The child has no timer thread and replaces the
  // timer with a fresh one that keeps the queue (its lock and condition may
  // still record the parent's thread); the thread starts again with the
  // child's next deadline.
  static void BeforeFork() { Get().mu_.lock(); }
  static void AfterForkInParent() { Get().mu_.unlock(); }
  static void AfterForkInChild() {
    DeadlineTimer& old = Get();
    auto* fresh = new DeadlineTimer();
    fresh->queue_ = std::move(old.queue_);
    fresh->stopped_ = old.stopped_;
    Instance() = fresh;  // the old one, lock held, is left as it is
  }

 private:
  static DeadlineTimer*& Instance() {
    static DeadlineTimer* timer = new DeadlineTimer();
    return timer;
  }

  void Run() {
    std::unique_lock lock(mu_);
    while (!stopped_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      // A copy: the wait reads the time again after waking, and a stop may
      // have emptied the queue meanwhile.
      const Context::Clock::time_point when = first->first;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::weak_ptr<CancelState> weak = std::move(first->second);
      queue_.erase(first);
      lock.unlock();
      if (auto state = weak.lock()) Cancel(state, ContextDeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<CancelState>> queue_;  // guarded by mu_
  // Guarded by mu_ until stopped_. Never destroyed: a forked child cannot
  // join the parent's thread and must not end the process over it.
  std::thread* thread_ = nullptr;
  bool stopped_ = false;  // guarded by mu_
};

// Stops and joins the timer's thread when the process ends (returning from
// main or calling exit). Made before the thread starts, so it is destroyed
// after every static object made later, whose destructors may still use
// contexts.
struct TimerOwner {
  TimerOwner() {
    ::pthread_atfork(&DeadlineTimer::BeforeFork, &DeadlineTimer::AfterForkInParent, &DeadlineTimer::AfterForkInChild);
  }
  ~TimerOwner() { DeadlineTimer::Get().Stop(); }
};

void DeadlineTimer::Schedule(Context::Clock::time_point when, std::weak_ptr<CancelState> state) {
  static TimerOwner owner;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    queue_.emplace(when, std::move(state));
    if (thread_ == nullptr) thread_ = new std::thread([this] { Run(); });
  }
  cv_.notify_one();
}

// Notices a passed deadline at once, without waiting for the timer thread.
void CheckDeadline(const std::shared_ptr<CancelState>& state) {
  if (!state->ended.load(std::memory_order_acquire) && DeadlinePassed(*state)) {
    Cancel(state, ContextDeadlineExceeded());
  }
}

}  // namespace
}  // namespace context_internal

using context_internal::CancelState;
using context_internal::Node;

ContextCallback& ContextCallback::operator=(ContextCallback&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    slot_ = other.slot_;
    other.state_.reset();
    other.id_ = 0;
  }
  return *this;
}

bool ContextCallback::Reset() {
  auto state = state_.lock();
  state_.reset();
  if (!state || id_ == 0) return false;
  context_internal::DoneFn dropped;  // destroyed once the lock is let go
  bool erased = false;
  {
    std::unique_lock lock(state->mu);
    auto& slots = state->slots;
    if (state->running_id == id_ && state->running_thread != std::this_thread::get_id()) {
      // Running on the thread that ended the context: wait for its return,
      // so that nothing it touches goes while it runs.
      state->cv.wait(lock, [&] { return state->running_id != id_; });
    } else if (slot_ < slots.size() && slots[slot_].id == id_) {
      slots[slot_].id = 0;
      dropped = std::move(slots[slot_].fn);
      state->free_slots.push_back(slot_);
      erased = true;
      // All free: the room goes back when it has grown large.
      if (state->free_slots.size() == slots.size() && slots.capacity() > 4096) {
        std::vector<context_internal::Slot>().swap(slots);
        std::vector<std::uint32_t>().swap(state->free_slots);
      }
    }
  }
  id_ = 0;
  return erased;
}

Context Context::Background() {
  // Never destroyed: destructors of other statics may still make contexts.
  static const auto* const root = new std::shared_ptr<Node>(std::make_shared<Node>());
  return Context(*root);
}

bool Context::CanEnd() const { return node_->cancel != nullptr; }

const void* Context::EndKey() const { return node_->cancel.get(); }

bool Context::Done() const {
  const auto& state = node_->cancel;
  if (!state) return false;
  if (state->ended.load(std::memory_order_acquire)) return true;
  if (!context_internal::DeadlinePassed(*state)) return false;
  context_internal::Cancel(state, ContextDeadlineExceeded());
  return true;
}

std::optional<Error> Context::Err() const {
  const auto& state = node_->cancel;
  if (!state) return std::nullopt;
  if (!state->ended.load(std::memory_order_acquire)) {
    if (!context_internal::DeadlinePassed(*state)) return std::nullopt;
    context_internal::Cancel(state, ContextDeadlineExceeded());
  }
  std::lock_guard lock(state->mu);
  return state->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  const auto& state = node_->cancel;
  if (!state) return std::nullopt;
  return state->deadline;
}

void Context::Wait() const {
  const auto& state = node_->cancel;
  if (!state) {
    // Never ends: block for good, as a caller asked.
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    cv.wait(lock, [] { return false; });
  }
  WaitUntil(Clock::time_point::max());
}

bool Context::WaitFor(Clock::duration timeout) const {
  if (timeout <= Clock::duration::zero()) return Done();
  auto now = Clock::now();
  auto until = (Clock::time_point::max() - now > timeout) ? now + timeout : Clock::time_point::max();
  return WaitUntil(until);
}

bool Context::WaitUntil(Clock::time_point when) const {
  const auto& state = node_->cancel;
  if (!state) {
    std::this_thread::sleep_until(when);
    return false;
  }
  for (;;) {
    std::unique_lock lock(state->mu);
    if (state->err) return true;
    auto limit = when;
    bool deadline_first = state->deadline && *state->deadline <= when;
    if (deadline_first) limit = *state->deadline;
    if (limit == Clock::time_point::max()) {
      state->cv.wait(lock, [&] { return state->err.has_value(); });
      return true;
    }
    if (state->cv.wait_until(lock, limit, [&] { return state->err.has_value(); })) return true;
    lock.unlock();
    if (!deadline_first) return false;
    context_internal::Cancel(state, ContextDeadlineExceeded());
    return true;
  }
}

ContextCallback Context::OnDone(context_internal::DoneFn fn) const {
  const auto& state = node_->cancel;
  if (!state) return {};
  context_internal::CheckDeadline(state);
  {
    std::lock_guard lock(state->mu);
    if (!state->err) {
      auto& slots = state->slots;
      std::uint32_t slot = 0;
      if (!state->free_slots.empty()) {
        slot = state->free_slots.back();
        state->free_slots.pop_back();
      } else {
        slot = static_cast<std::uint32_t>(slots.size());
        slots.emplace_back();
      }
      const std::uint64_t id = state->next_id++;
      slots[slot].id = id;
      slots[slot].fn = std::move(fn);
      return ContextCallback(state, id, slot);
    }
  }
  fn();
  return {};
}

const std::any* Context::FindValue(const void* key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

Context Context::AddValue(const void* key, std::any value) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->key = key;
  n->value = std::move(value);
  n->cancel = node_->cancel;
  return Context(std::move(n));
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  auto state = std::make_shared<CancelState>();
  auto parent_deadline = parent.Deadline();
  bool own_deadline = deadline != Context::Clock::time_point::max() && (!parent_deadline || deadline < *parent_deadline);
  state->deadline = own_deadline ? std::optional(deadline) : parent_deadline;

  auto node = std::make_shared<Node>();
  node->parent = parent.node_;
  node->cancel = state;
  Context child(node);

  std::weak_ptr<CancelState> weak = state;
  if (parent.node_->cancel) {
    std::weak_ptr<CancelState> parent_weak = parent.node_->cancel;
    ContextCallback link = parent.OnDone([weak, parent_weak] {
      auto s = weak.lock();
      auto p = parent_weak.lock();
      if (!s || !p) return;
      std::optional<Error> err;
      {
        std::lock_guard lock(p->mu);
        err = p->err;
      }
      context_internal::Cancel(s, err.value_or(ContextCanceled()));
    });
    std::lock_guard lock(state->mu);
    if (!state->err) state->parent_link = std::move(link);
  }
  if (own_deadline) {
    if (Context::Clock::now() >= deadline) {
      context_internal::Cancel(state, ContextDeadlineExceeded());
    } else {
      context_internal::DeadlineTimer::Get().Schedule(deadline, weak);
    }
  }
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) context_internal::Cancel(s, ContextCanceled());
  };
  return {std::move(child), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return WithDeadline(parent, Context::Clock::time_point::max());
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  auto now = Context::Clock::now();
  auto when = (Context::Clock::time_point::max() - now > timeout) ? now + timeout : Context::Clock::time_point::max();
  return WithDeadline(parent, when);
}

const Error& ContextCanceled() {
  static const Error err("context canceled", ErrorKind::kCanceled);
  return err;
}

const Error& ContextDeadlineExceeded() {
  static const Error err("context deadline exceeded", ErrorKind::kDeadlineExceeded);
  return err;
}

}  // namespace zv
