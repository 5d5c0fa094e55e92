#include "platform/cron/cron.h"

#include <ctime>
#include <string>
#include <vector>

namespace zv::platform::cron {
namespace {

struct FieldRule {
  const char* name;
  int min;
  int max;
  const char* const* names;  // three-letter names from `min`, or nullptr
};

const char* const kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                               "JUL", "AUG", "SEP", "OCT", "NOV", "DEC", nullptr};
const char* const kDays[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT", nullptr};

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == sep) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

Result<int> Value(std::string_view text, const FieldRule& rule) {
  if (rule.names != nullptr && text.size() == 3) {
    std::string upper(text);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (int i = 0; rule.names[i] != nullptr; ++i) {
      if (upper == rule.names[i]) return rule.min + i;
    }
  }
  if (text.empty() || text.size() > 4) return Fail(Error("bad value"));
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Fail(Error("bad value"));
    v = v * 10 + (c - '0');
  }
  return v;
}

// Sets the bits of one field; `any` tells whether the field was "*" or "?".
Status ParseField(std::string_view text, const FieldRule& rule, std::vector<bool>& bits, bool& any) {
  const int max_allowed = rule.max;
  any = text == "*" || text == "?";
  auto fail = [&] {
    return Fail(Error(std::string("failed to parse ") + rule.name + " field \"" + std::string(text) + "\""));
  };
  if (text.empty()) return fail();
  for (auto part : Split(text, ',')) {
    int step = 1;
    auto slash = part.find('/');
    std::string_view range = part;
    if (slash != std::string_view::npos) {
      auto s = Value(part.substr(slash + 1), FieldRule{rule.name, 0, 0, nullptr});
      if (!s || *s == 0) return fail();
      step = *s;
      range = part.substr(0, slash);
    }
    int lo = rule.min;
    int hi = max_allowed;
    if (range == "*" || range == "?") {
      // the whole range
    } else {
      auto dash = range.find('-');
      auto a = Value(range.substr(0, dash), rule);
      if (!a) return fail();
      lo = *a;
      if (dash != std::string_view::npos) {
        auto b = Value(range.substr(dash + 1), rule);
        if (!b) return fail();
        hi = *b;
      } else if (slash == std::string_view::npos) {
        hi = lo;
      }
    }
    if (lo < rule.min || hi > max_allowed || lo > hi) return fail();
    for (int v = lo; v <= hi; v += step) bits[static_cast<std::size_t>(v)] = true;
  }
  return Ok();
}

template <std::size_t N>
std::bitset<N> ToBits(const std::vector<bool>& v) {
  std::bitset<N> b;
  for (std::size_t i = 0; i < N && i < v.size(); ++i) b[i] = v[i];
  return b;
}

}  // namespace

Result<Schedule> Parse(std::string_view expression) {
  std::vector<std::string_view> fields;
  for (auto f : Split(expression, ' ')) {
    if (!f.empty()) fields.push_back(f);
  }
  if (fields.size() != 5) {
    return Fail(Error("expected exactly 5 fields, found " + std::to_string(fields.size()) + ": \"" +
                      std::string(expression) + "\""));
  }
  const FieldRule specs[5] = {{"minute", 0, 59, nullptr},
                              {"hour", 0, 23, nullptr},
                              {"day of month", 1, 31, nullptr},
                              {"month", 1, 12, kMonths},
                              {"day of week", 0, 7, kDays}};
  std::vector<bool> bits[5];
  bool any[5] = {};
  for (int i = 0; i < 5; ++i) {
    bits[i].assign(64, false);
    if (auto st = ParseField(fields[i], specs[i], bits[i], any[i]); !st) return Fail(st.error());
  }
  Schedule s;
  s.minute_ = ToBits<60>(bits[0]);
  s.hour_ = ToBits<24>(bits[1]);
  s.dom_ = ToBits<32>(bits[2]);
  s.dom_any_ = any[2];
  s.month_ = ToBits<13>(bits[3]);
  s.dow_any_ = any[4];
  if (bits[4][7]) bits[4][0] = true;  // 7 is Sunday too
  s.dow_ = ToBits<7>(bits[4]);
  return s;
}

bool Schedule::DayMatches(int mday, int wday) const {
  const bool dom = dom_[static_cast<std::size_t>(mday)];
  const bool dow = dow_[static_cast<std::size_t>(wday)];
  if (dom_any_ || dow_any_) return dom && dow;
  return dom || dow;
}

std::optional<TimePoint> Schedule::Next(TimePoint t) const {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  const int limit_year = tm.tm_year + 5;
  tm.tm_sec = 0;
  tm.tm_min += 1;
  tm.tm_isdst = -1;
  std::time_t at = std::mktime(&tm);
  localtime_r(&at, &tm);
  while (tm.tm_year <= limit_year) {
    if (!month_[static_cast<std::size_t>(tm.tm_mon + 1)]) {
      tm.tm_mon += 1;
      tm.tm_mday = 1;
      tm.tm_hour = 0;
      tm.tm_min = 0;
    } else if (!DayMatches(tm.tm_mday, tm.tm_wday)) {
      tm.tm_mday += 1;
      tm.tm_hour = 0;
      tm.tm_min = 0;
    } else if (!hour_[static_cast<std::size_t>(tm.tm_hour)]) {
      tm.tm_hour += 1;
      tm.tm_min = 0;
    } else if (!minute_[static_cast<std::size_t>(tm.tm_min)]) {
      tm.tm_min += 1;
    } else {
      return std::chrono::system_clock::from_time_t(at);
    }
    tm.tm_isdst = -1;
    at = std::mktime(&tm);
    localtime_r(&at, &tm);
  }
  return std::nullopt;
}

Scheduler::~Scheduler() { Stop(); }

Result<EntryId> Scheduler::AddFunc(std::string_view expression, std::function<void()> fn) {
  auto schedule = Parse(expression);
  if (!schedule) return Fail(schedule.error());
  std::lock_guard lock(mu_);
  const EntryId id = ++last_id_;
  entries_[id] = Entry{*schedule, std::move(fn), schedule->Next(std::chrono::system_clock::now())};
  cv_.notify_all();
  return id;
}

void Scheduler::Remove(EntryId id) {
  std::lock_guard lock(mu_);
  entries_.erase(id);
  cv_.notify_all();
}

std::size_t Scheduler::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void Scheduler::Start() {
  std::lock_guard lock(mu_);
  if (running_ || thread_.joinable()) return;
  running_ = true;
  thread_ = std::thread([this] { Loop(); });
}

void Scheduler::Stop() {
  {
    std::lock_guard lock(mu_);
    running_ = false;
    cv_.notify_all();
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Scheduler::Loop() {
  std::unique_lock lock(mu_);
  while (running_) {
    std::optional<TimePoint> earliest;
    for (const auto& [id, e] : entries_) {
      if (e.next && (!earliest || *e.next < *earliest)) earliest = e.next;
    }
    if (!earliest) {
      cv_.wait(lock);
      continue;
    }
    const auto now = std::chrono::system_clock::now();
    if (now < *earliest) {
      // Waking at least once a minute keeps a changed wall clock from
      // delaying entries for long.
      cv_.wait_until(lock, std::min(*earliest, now + std::chrono::minutes(1)));
      continue;
    }
    std::vector<std::pair<EntryId, std::function<void()>>> due;
    for (auto& [id, e] : entries_) {
      if (e.next && *e.next <= now) {
        due.emplace_back(id, e.fn);
        e.next = e.schedule.Next(now);
      }
    }
    for (auto& [id, fn] : due) {
      if (!running_) break;
      if (!entries_.contains(id)) continue;  // removed by an earlier run
      lock.unlock();
      fn();
      lock.lock();
    }
  }
}

}  // namespace zv::platform::cron
