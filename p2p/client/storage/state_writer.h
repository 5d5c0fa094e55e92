// StateFileWriter: writes the state file behind the store's changes, one
// write at a time on a thread of its own. While a write is in flight the
// changes that follow are coalesced: only the newest snapshot is written
// next, and it covers every change made before it; a snapshot older than
// one already written is not written. Each submission gets the outcome of
// the write that covered it.
//
// Writes nobody waits for are spaced: after a write, the next one that only
// Submit asked for starts no sooner than `spacing` later, so a stream of
// changes (a download's pieces) costs one write per `spacing`, not one per
// change. A Wait, and the stop, write what is pending at once.
//
// Safe to share between threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <cstdint>
#include <thread>

#include "p2p/client/storage/lru_size_cache.h"
#include "platform/core/result.h"

namespace zv::p2p::client::storage {

class StateFileWriter {
 public:
  // Writes one snapshot to the file; called on the writer's thread only.
  using WriteFunc = std::function<zv::Status(const Snapshot& snapshot)>;
  // The outcome of one write, shared by the submissions it covered.
  struct Round;

  explicit StateFileWriter(WriteFunc write, std::chrono::milliseconds spacing = std::chrono::milliseconds(0));
  // Writes what is still pending, then stops and joins the thread.
  ~StateFileWriter();
  StateFileWriter(const StateFileWriter&) = delete;
  StateFileWriter& operator=(const StateFileWriter&) = delete;

  // Hands a snapshot over without waiting; an older one than what is
  // already pending changes nothing (the newer one covers it).
  std::shared_ptr<Round> Submit(Snapshot snapshot);
  // Waits for the write that covers `round`, which starts at once, and
  // returns its status.
  zv::Status Wait(const std::shared_ptr<Round>& round);
  // Submit, then Wait.
  zv::Status Write(Snapshot snapshot) { return Wait(Submit(std::move(snapshot))); }
  // The status of the last finished write (success before the first).
  zv::Status LastStatus() const;

 private:
  void Loop();

  using Clock = std::chrono::steady_clock;

  const WriteFunc write_;
  const std::chrono::milliseconds spacing_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::optional<Snapshot> pending_;   // GUARDED_BY(mu_)
  std::shared_ptr<Round> next_;       // GUARDED_BY(mu_): the round of pending_
  std::optional<zv::Error> last_;     // GUARDED_BY(mu_)
  bool stopping_ = false;             // GUARDED_BY(mu_)
  bool urgent_ = false;               // GUARDED_BY(mu_): someone waits for pending_
  Clock::time_point not_before_{};    // GUARDED_BY(mu_): when a spaced write may start
  bool written_ = false;              // GUARDED_BY(mu_)
  std::uint64_t written_version_ = 0;  // GUARDED_BY(mu_)
  std::thread thread_;
};

}  // namespace zv::p2p::client::storage
