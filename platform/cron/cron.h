// A cron scheduler for five-field expressions (minute, hour, day of month,
// month, day of week) evaluated in the local time zone.
//
// A field is "*", "?" (the same as "*"), a number, a range "a-b", a step
// "*/n" or "a-b/n" or "a/n", or a comma-separated list of these. Months and
// days of the week may also be named by their first three letters ("JAN",
// "MON"); day of week 7 is Sunday like 0. When both day fields are
// restricted a day matching either runs the entry, as classic cron does.
//
// A Scheduler runs its entries one after another on a thread of its own,
// from Start until Stop. Add and Remove are safe from any thread, also
// while the scheduler runs and from inside an entry's function.
#pragma once

#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/core/result.h"

namespace zv::platform::cron {

using TimePoint = std::chrono::system_clock::time_point;

class Schedule {
 public:
  // The first activation strictly after `t` (to the minute), or none within
  // the next five years (an impossible date such as "0 0 30 2 *").
  std::optional<TimePoint> Next(TimePoint t) const;

 private:
  friend Result<Schedule> Parse(std::string_view expression);
  bool DayMatches(int mday, int wday) const;
  std::bitset<60> minute_;
  std::bitset<24> hour_;
  std::bitset<32> dom_;
  std::bitset<13> month_;
  std::bitset<7> dow_;
  bool dom_any_ = false;
  bool dow_any_ = false;
};

// Parses a five-field expression; the error names the field at fault.
Result<Schedule> Parse(std::string_view expression);

// Ids start at 1; 0 is never an entry.
using EntryId = std::int64_t;

class Scheduler {
 public:
  Scheduler() = default;
  ~Scheduler();  // stops
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds an entry and returns its id; an expression that does not parse is
  // refused and nothing is added.
  Result<EntryId> AddFunc(std::string_view expression, std::function<void()> fn);
  // Removes the entry; an unknown id is ignored. A run already started
  // finishes.
  void Remove(EntryId id);
  // The number of entries.
  std::size_t Size() const;
  // Starts the scheduling thread; a second call does nothing.
  void Start();
  // Stops scheduling and returns once a running entry has finished and the
  // thread is gone. The scheduler may be started again.
  void Stop();

 private:
  struct Entry {
    Schedule schedule;
    std::function<void()> fn;
    std::optional<TimePoint> next;
  };
  void Loop();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<EntryId, Entry> entries_;  // guarded by mu_
  EntryId last_id_ = 0;               // guarded by mu_
  bool running_ = false;              // guarded by mu_
  std::thread thread_;
};

}  // namespace zv::platform::cron
