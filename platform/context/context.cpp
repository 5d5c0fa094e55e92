#include "platform/context/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace zv {
namespace context_internal {

// Cancellation shared by a cancellable context and the value contexts below it.
struct CancelState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Context::Clock::time_point> deadline;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
  ContextCallback parent_link;  // our registration with the parent's state
};

struct Node {
  std::shared_ptr<const Node> parent;
  const void* key = nullptr;
  std::any value;
  std::shared_ptr<CancelState> cancel;  // null for a context that never ends
};

namespace {

// Ends `state` with `err` unless it has ended already; runs its callbacks.
void Cancel(const std::shared_ptr<CancelState>& state, const Error& err) {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(state->mu);
    if (state->err) return;
    state->err = err;
    callbacks.swap(state->callbacks);
  }
  state->cv.notify_all();
  state->parent_link.Reset();
  for (auto& [id, fn] : callbacks) fn();
}

// Ends contexts whose deadline passed. One thread for the process, started on
// first use; its objects are never destroyed so exit cannot race it.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  void Schedule(Context::Clock::time_point when, std::weak_ptr<CancelState> state) {
    {
      std::lock_guard lock(mu_);
      queue_.emplace(when, std::move(state));
      if (!started_) {
        started_ = true;
        std::thread([this] { Run(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (Context::Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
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
  std::multimap<Context::Clock::time_point, std::weak_ptr<CancelState>> queue_;
  bool started_ = false;
};

// Notices a passed deadline at once, without waiting for the timer thread.
void CheckDeadline(const std::shared_ptr<CancelState>& state) {
  std::optional<Context::Clock::time_point> deadline;
  {
    std::lock_guard lock(state->mu);
    if (state->err) return;
    deadline = state->deadline;
  }
  if (deadline && Context::Clock::now() >= *deadline) Cancel(state, ContextDeadlineExceeded());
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
    other.state_.reset();
    other.id_ = 0;
  }
  return *this;
}

bool ContextCallback::Reset() {
  auto state = state_.lock();
  state_.reset();
  if (!state || id_ == 0) return false;
  std::lock_guard lock(state->mu);
  bool erased = state->callbacks.erase(id_) > 0;
  id_ = 0;
  return erased;
}

Context Context::Background() {
  static const std::shared_ptr<Node> root = std::make_shared<Node>();
  return Context(root);
}

bool Context::Done() const {
  const auto& state = node_->cancel;
  if (!state) return false;
  context_internal::CheckDeadline(state);
  std::lock_guard lock(state->mu);
  return state->err.has_value();
}

std::optional<Error> Context::Err() const {
  const auto& state = node_->cancel;
  if (!state) return std::nullopt;
  context_internal::CheckDeadline(state);
  std::lock_guard lock(state->mu);
  return state->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  const auto& state = node_->cancel;
  if (!state) return std::nullopt;
  std::lock_guard lock(state->mu);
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

ContextCallback Context::OnDone(std::function<void()> fn) const {
  const auto& state = node_->cancel;
  if (!state) return {};
  context_internal::CheckDeadline(state);
  {
    std::lock_guard lock(state->mu);
    if (!state->err) {
      std::uint64_t id = state->next_id++;
      state->callbacks.emplace(id, std::move(fn));
      return ContextCallback(state, id);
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
