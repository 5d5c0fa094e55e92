// A batched data loader: loads of single keys that arrive within a short
// window are gathered into one call of a batch function, and every answer
// is cached by the key's text for the life of the loader (one request).
//
// - A batch closes when it holds `capacity` keys or `window` after its first
//   key, whichever comes first; the next key opens a new batch.
// - The batch function runs on the loader's pool, never on the caller's
//   thread, with the batch's keys in the order of their loads and the
//   context of the load that opened the batch.
// - Results go to keys by position. A batch function that fails, throws or
//   answers another number of results fails every key of its batch.
// - A key whose text is cached (pending or answered) gets the same future:
//   errors stay cached too.
//
// Safe to use from any thread. Destroying the loader fails the keys of a
// batch still open; batches already running finish on the pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/context/context.h"
#include "platform/core/result.h"
#include "platform/graphql/future.h"
#include "platform/graphql/task_pool.h"

namespace zv::platform::graphql {

struct LoaderOptions {
  std::size_t capacity = 200;
  std::chrono::steady_clock::duration window = std::chrono::milliseconds(16);
  // Runs batch functions and the window timer. Without one the loader
  // starts its own single worker (on `clock`).
  std::shared_ptr<TaskPool> pool;
  std::shared_ptr<const Clock> clock = SystemClock::Shared();
};

// The text of a key: itself for texts, decimal for integers, else its
// String() operation.
template <class K>
std::string KeyText(const K& key) {
  if constexpr (std::is_integral_v<K>) return std::to_string(key);
  else if constexpr (std::is_convertible_v<const K&, std::string>) return std::string(key);
  else return key.String();
}

template <class K, class V>
class BatchLoader {
 public:
  using Results = std::vector<Result<V>>;
  using BatchFn = std::function<Result<Results>(const zv::Context&, const std::vector<K>&)>;

  BatchLoader(BatchFn fn, LoaderOptions options = {})
      : state_(std::make_shared<State>()),
        pool_(options.pool ? options.pool : std::make_shared<TaskPool>(1, 100000, options.clock)) {
    state_->fn = std::move(fn);
    state_->capacity = options.capacity == 0 ? 1 : options.capacity;
    state_->window = options.window;
  }

  ~BatchLoader() {
    std::unique_ptr<Batch> open;
    {
      std::lock_guard lk(state_->mu);
      open = std::move(state_->open);
    }
    if (open) FailAll(*open, Error("loader closed before its batch ran", ErrorKind::kCanceled));
  }

  BatchLoader(const BatchLoader&) = delete;
  BatchLoader& operator=(const BatchLoader&) = delete;

  // The value for `key`, now or later.
  Future<Result<V>> Load(const zv::Context& ctx, const K& key) {
    std::string text = KeyText(key);
    std::unique_ptr<Batch> full;
    Future<Result<V>> out;
    bool opened = false;
    std::uint64_t batch_id = 0;
    {
      std::lock_guard lk(state_->mu);
      auto it = state_->cache.find(text);
      if (it != state_->cache.end()) return it->second;
      Promise<Result<V>> p;
      out = p.GetFuture();
      state_->cache.emplace(std::move(text), out);
      if (!state_->open) {
        state_->open = std::make_unique<Batch>();
        state_->open->ctx = ctx;
        state_->open->id = ++state_->next_id;
        opened = true;
        batch_id = state_->open->id;
      }
      state_->open->keys.push_back(key);
      state_->open->promises.push_back(std::move(p));
      if (state_->open->keys.size() >= state_->capacity) full = std::move(state_->open);
    }
    if (full) {
      auto batch = std::shared_ptr<Batch>(std::move(full));
      if (!pool_->Run([state = state_, batch] { RunBatch(*state, *batch); }))
        FailAll(*batch, Error("loader pool is unavailable", ErrorKind::kUnavailable));
    } else if (opened) {
      auto when = pool_->clock().Now() + state_->window;
      if (!pool_->RunAt(when, [state = state_, batch_id] { Dispatch(*state, batch_id); })) {
        std::unique_ptr<Batch> open;
        {
          std::lock_guard lk(state_->mu);
          if (state_->open && state_->open->id == batch_id) open = std::move(state_->open);
        }
        if (open) FailAll(*open, Error("loader pool is unavailable", ErrorKind::kUnavailable));
      }
    }
    return out;
  }

 private:
  struct Batch {
    std::uint64_t id = 0;
    zv::Context ctx = zv::Context::Background();
    std::vector<K> keys;
    std::vector<Promise<Result<V>>> promises;
  };

  struct State {
    std::mutex mu;
    std::unordered_map<std::string, Future<Result<V>>> cache;  // guarded by mu
    std::unique_ptr<Batch> open;                               // guarded by mu
    std::uint64_t next_id = 0;                                 // guarded by mu
    BatchFn fn;
    std::size_t capacity = 200;
    std::chrono::steady_clock::duration window{};
  };

  static void FailAll(Batch& b, const Error& err) {
    for (auto& p : b.promises) p.Set(Fail(err));
  }

  // The window of batch `id` ended: run it unless capacity closed it first.
  static void Dispatch(State& s, std::uint64_t id) {
    std::unique_ptr<Batch> batch;
    {
      std::lock_guard lk(s.mu);
      if (!s.open || s.open->id != id) return;
      batch = std::move(s.open);
    }
    RunBatch(s, *batch);
  }

  static void RunBatch(State& s, Batch& b) {
    Result<Results> r = Fail(Error("batch function failed"));
    try {
      r = s.fn(b.ctx, b.keys);
    } catch (const std::exception& e) {
      r = Fail(Error(fmt::format("batch function failed: {}", e.what())));
    } catch (...) {
    }
    if (!r) return FailAll(b, r.error());
    if (r->size() != b.keys.size())
      return FailAll(b, Error(fmt::format("batch function answered {} results for {} keys", r->size(), b.keys.size())));
    for (std::size_t i = 0; i < b.keys.size(); ++i) b.promises[i].Set(std::move((*r)[i]));
  }

  std::shared_ptr<State> state_;
  std::shared_ptr<TaskPool> pool_;
};

}  // namespace zv::platform::graphql
