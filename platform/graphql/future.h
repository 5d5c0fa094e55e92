// A one-shot value that arrives later: a Promise sets it once, its Futures
// read it or run callbacks when it arrives.
//
// Safe to use from any thread. Callbacks run on the thread that sets the
// value (or at once on the caller's thread when it is already set); they
// must not block.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace zv::platform::graphql {

template <class T>
class Future;

namespace future_internal {
template <class T>
struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  std::vector<std::function<void(const T&)>> callbacks;
};
}  // namespace future_internal

template <class T>
class Promise {
 public:
  Promise() : s_(std::make_shared<future_internal::State<T>>()) {}

  // Sets the value; later calls are ignored. Runs the waiting callbacks.
  void Set(T value) {
    std::vector<std::function<void(const T&)>> cbs;
    {
      std::lock_guard lk(s_->mu);
      if (s_->value) return;
      s_->value.emplace(std::move(value));
      cbs.swap(s_->callbacks);
    }
    s_->cv.notify_all();
    for (auto& cb : cbs) cb(*s_->value);
  }

  Future<T> GetFuture() const { return Future<T>(s_); }

 private:
  std::shared_ptr<future_internal::State<T>> s_;
};

template <class T>
class Future {
 public:
  Future() = default;
  // A future that is ready with `value`.
  static Future Ready(T value) {
    Promise<T> p;
    p.Set(std::move(value));
    return p.GetFuture();
  }

  bool Valid() const { return s_ != nullptr; }

  bool IsReady() const {
    std::lock_guard lk(s_->mu);
    return s_->value.has_value();
  }

  // Blocks until the value is set and returns it.
  const T& Get() const {
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return s_->value.has_value(); });
    return *s_->value;
  }

  // A future of `fn` applied to this one's value, computed on the thread
  // that sets it.
  template <class F>
  auto Then(F fn) const -> Future<decltype(fn(std::declval<const T&>()))> {
    using U = decltype(fn(std::declval<const T&>()));
    Promise<U> next;
    OnReady([next, fn = std::move(fn)](const T& v) mutable { next.Set(fn(v)); });
    return next.GetFuture();
  }

  // Runs `cb` with the value once it is set.
  void OnReady(std::function<void(const T&)> cb) const {
    {
      std::lock_guard lk(s_->mu);
      if (!s_->value) {
        s_->callbacks.push_back(std::move(cb));
        return;
      }
    }
    cb(*s_->value);
  }

 private:
  friend class Promise<T>;
  explicit Future(std::shared_ptr<future_internal::State<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<future_internal::State<T>> s_;
};

}  // namespace zv::platform::graphql
