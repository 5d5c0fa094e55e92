#include "commons/supportbundle/request/request.h"

#include <algorithm>
#include <ctime>

#include <nlohmann/json.hpp>

#include "commons/utils/timeutil/timeutil.h"
#include "platform/format/format.h"

namespace zv::commons::supportbundle {
namespace {

using nlohmann::json;

std::string LocalDate(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

Result<TimePoint> DayStart(std::string_view text) {
  auto day = utils::timeutil::ParseDate(text);
  if (!day) return Fail(zv::Errorf("parsing time %q as \"2006-01-02\": cannot parse %q as date", text, text));
  return TimePoint(*day);
}

// Copies member `name` of `obj` into `out` when present and not null.
template <class T>
void Take(const json& obj, const char* name, T& out) {
  if (auto it = obj.find(name); it != obj.end() && !it->is_null()) {
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      // Go's decoder refuses fractions and out-of-range numbers for integers.
      if (!it->is_number_integer()) throw std::invalid_argument(zv::format::Sprintf("%q is not an integer", name));
    }
    out = it->get<T>();
  }
}

}  // namespace

BundleRequest DefaultSupportBundleRequest(std::chrono::system_clock::time_point now) {
  BundleRequest r;
  r.Parameters.Logs.StartDate = LocalDate(now - std::chrono::hours(24));
  r.Parameters.Logs.EndDate = LocalDate(now);
  return r;
}

Status DecodeBundleRequest(std::string_view body, BundleRequest& request) {
  const json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(Error("invalid JSON body", ErrorKind::kInvalidArgument));
  BundleRequest r = request;
  try {
    Take(j, "name", r.Name);
    Take(j, "description", r.Description);
    if (auto ps = j.find("parameters"); ps != j.end() && ps->is_object()) {
      auto& p = r.Parameters;
      Take(*ps, "configuration", p.Configuration);
      Take(*ps, "system", p.System);
      if (auto logs = ps->find("logs"); logs != ps->end() && !logs->is_null()) {
        Take(*logs, "include", p.Logs.Include);
        Take(*logs, "start_date", p.Logs.StartDate);
        Take(*logs, "end_date", p.Logs.EndDate);
      }
      if (auto td = ps->find("thread_dump"); td != ps->end() && !td->is_null()) {
        Take(*td, "count", p.ThreadDump.Count);
        Take(*td, "interval", p.ThreadDump.Interval);
      }
    } else if (ps != j.end() && !ps->is_null()) {
      return Fail(Error("\"parameters\" is not an object", ErrorKind::kInvalidArgument));
    }
  } catch (const std::exception& e) {
    return Fail(Error(e.what(), ErrorKind::kInvalidArgument));
  }
  request = std::move(r);
  return Ok();
}

Result<std::vector<OptFunc>> BundleOptions(const BundleParameters& p,
                                           const std::function<std::vector<ConfigFile>()>& config_files,
                                           const std::string& log_dir, FilenameFilterFunc filter,
                                           TimePoint now) {
  std::vector<OptFunc> out;
  const auto count = static_cast<int>(std::clamp<std::int64_t>(p.ThreadDump.Count, 0, 1000));
  const auto interval = std::chrono::milliseconds(std::max<std::int64_t>(p.ThreadDump.Interval, 0));
  out.push_back(WithStackAndHeapDumps(count, interval));
  if (p.System) out.push_back(WithSystemInfo);
  if (p.Configuration) out.push_back(WithConfiguration(config_files()));
  if (p.Logs.Include) {
    // No start date: from the earliest log on.
    TimePoint first = TimePoint::min();
    if (!p.Logs.StartDate.empty()) {
      auto start = DayStart(p.Logs.StartDate);
      if (!start) return Fail(zv::Errorf("failed parsing start date for log collection: %+v", start.error()));
      first = *start;
    }
    // No end date: up to now (the zero time would collect nothing).
    TimePoint last = now;
    if (!p.Logs.EndDate.empty()) {
      auto end = DayStart(p.Logs.EndDate);
      if (!end) return Fail(zv::Errorf("failed parsing end date for log collection: %+v", end.error()));
      last = std::chrono::time_point_cast<TimePoint::duration>(utils::timeutil::TimeAtEndOfDay(*end));
    }
    out.push_back(WithLogs(log_dir, first, last, std::move(filter)));
  }
  return out;
}

}  // namespace zv::commons::supportbundle
