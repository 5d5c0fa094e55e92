// Context: cancellation, a deadline and request-scoped values, handed to every
// blocking call.
//
// A Context is a cheap handle (one shared pointer); copies refer to the same
// node. Derived contexts end when their parent ends. All operations are safe
// to call from any thread. Cancel functions may be called any number of times.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/core/error.h"

namespace zv {

namespace context_internal {
struct Node;
struct CancelState;

// An OnDone callback: any callable taking no arguments, kept in place when
// small (a few pointers, a weak reference), else on the heap. Move-only.
class DoneFn {
 public:
  DoneFn() = default;
  template <class F, class D = std::decay_t<F>>
    requires(!std::is_same_v<D, DoneFn> && std::is_invocable_v<D&>)
  DoneFn(F&& f) {  // NOLINT: converts from any callable, as std::function does
    if constexpr (sizeof(D) <= kInline && alignof(D) <= alignof(std::max_align_t) &&
                  std::is_nothrow_move_constructible_v<D>) {
      ::new (static_cast<void*>(buf_)) D(std::forward<F>(f));
      ops_ = &kInlineOps<D>;
    } else {
      ::new (static_cast<void*>(buf_)) D*(new D(std::forward<F>(f)));
      ops_ = &kHeapOps<D>;
    }
  }
  DoneFn(DoneFn&& other) noexcept { Take(other); }
  DoneFn& operator=(DoneFn&& other) noexcept {
    if (this != &other) {
      Reset();
      Take(other);
    }
    return *this;
  }
  DoneFn(const DoneFn&) = delete;
  DoneFn& operator=(const DoneFn&) = delete;
  ~DoneFn() { Reset(); }

  explicit operator bool() const { return ops_ != nullptr; }
  void operator()() { ops_->call(buf_); }
  void Reset() {
    if (ops_ != nullptr) std::exchange(ops_, nullptr)->destroy(buf_);
  }

 private:
  static constexpr std::size_t kInline = 32;
  struct Ops {
    void (*call)(void*);
    void (*move)(void* from, void* to);  // and destroys `from`
    void (*destroy)(void*);
  };
  template <class D>
  static constexpr Ops kInlineOps{
      [](void* p) { (*static_cast<D*>(p))(); },
      [](void* from, void* to) {
        ::new (to) D(std::move(*static_cast<D*>(from)));
        static_cast<D*>(from)->~D();
      },
      [](void* p) { static_cast<D*>(p)->~D(); }};
  template <class D>
  static constexpr Ops kHeapOps{[](void* p) { (**static_cast<D**>(p))(); },
                                [](void* from, void* to) { ::new (to) D*(*static_cast<D**>(from)); },
                                [](void* p) { delete *static_cast<D**>(p); }};
  void Take(DoneFn& other) {
    ops_ = std::exchange(other.ops_, nullptr);
    if (ops_ != nullptr) ops_->move(other.buf_, buf_);
  }

  alignas(std::max_align_t) unsigned char buf_[kInline];
  const Ops* ops_ = nullptr;
};
}  // namespace context_internal

// Identifies a value in a context. Keys compare by address: declare them as
// `inline const zv::ContextKey<std::string> kTraceId{"trace-id"};`.
template <class T>
class ContextKey {
 public:
  explicit constexpr ContextKey(const char* name) : name_(name) {}
  const char* name() const { return name_; }

 private:
  const char* name_;
};

// Unregisters an OnDone callback when destroyed or Reset(); movable only.
class ContextCallback {
 public:
  ContextCallback() = default;
  ContextCallback(std::weak_ptr<context_internal::CancelState> state, std::uint64_t id, std::uint32_t slot)
      : state_(std::move(state)), id_(id), slot_(slot) {}
  ContextCallback(ContextCallback&& other) noexcept { *this = std::move(other); }
  ContextCallback& operator=(ContextCallback&& other) noexcept;
  ContextCallback(const ContextCallback&) = delete;
  ContextCallback& operator=(const ContextCallback&) = delete;
  ~ContextCallback() { Reset(); }
  // Unregisters the callback; returns true when it had not run (and now never
  // will). Waits while another thread is running it.
  bool Reset();

 private:
  std::weak_ptr<context_internal::CancelState> state_;
  std::uint64_t id_ = 0;
  std::uint32_t slot_ = 0;  // where the state keeps the callback
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: never ends, holds no values.
  static Context Background();

  // True once the context was cancelled or its deadline passed.
  bool Done() const;
  // False for a context that can never end (the background context and the
  // value contexts below it): a caller may skip watching it. Takes no lock.
  bool CanEnd() const;
  // Why the context ended: ContextCanceled() or ContextDeadlineExceeded(); empty while it runs.
  std::optional<Error> Err() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const;
  // The same for every context that ends together with this one (a
  // cancellable context and the value contexts below it), null for one that
  // never ends: a caller watching many may register once per key. Unique
  // while any of those contexts lives.
  const void* EndKey() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `timeout` passes; returns Done().
  bool WaitFor(Clock::duration timeout) const;
  bool WaitUntil(Clock::time_point when) const;

  // Runs `fn` once when the context ends, on the thread that ends it (or at
  // once on this thread when it has already ended). The returned handle
  // unregisters it; when another thread is running it at that moment, the
  // handle's Reset (or its destruction) waits until it has returned, so what
  // it touches may go right after. So the callback must not block, and a
  // handle must not go while its holder holds a lock the callback takes.
  // Registering a small callable allocates nothing (beyond the room the
  // context keeps for its callbacks).
  [[nodiscard]] ContextCallback OnDone(context_internal::DoneFn fn) const;

  // The value stored under `key` by this context or an ancestor, or nullptr.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    const std::any* v = FindValue(&key);
    return v == nullptr ? nullptr : std::any_cast<T>(v);
  }

  // A child that carries `value` under `key`; it ends with this context.
  template <class T>
  Context WithValue(const ContextKey<T>& key, T value) const {
    return AddValue(&key, std::any(std::move(value)));
  }

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Clock::time_point deadline);
  explicit Context(std::shared_ptr<context_internal::Node> node) : node_(std::move(node)) {}
  const std::any* FindValue(const void* key) const;
  Context AddValue(const void* key, std::any value) const;

  std::shared_ptr<context_internal::Node> node_;
};

using CancelFunc = std::function<void()>;

// A child that ends when `cancel` is called or the parent ends.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends at `deadline` (the parent's earlier deadline wins).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout);

// "context canceled" and "context deadline exceeded", kinds kCanceled and
// kDeadlineExceeded; returned by Err() (compare with Error::Is).
const Error& ContextCanceled();
const Error& ContextDeadlineExceeded();

}  // namespace zv
