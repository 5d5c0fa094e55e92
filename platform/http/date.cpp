#include "platform/http/date.h"

#include <array>
#include <cstdio>
#include <ctime>

namespace zv::platform::http {
namespace {

using Clock = std::chrono::system_clock;

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads the text of a date from left to right; every step fails the whole
// parse once one has failed.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : rest_(text) {}

  bool Literal(std::string_view s) {
    if (!ok_ || rest_.substr(0, s.size()) != s) return ok_ = false;
    rest_.remove_prefix(s.size());
    return true;
  }
  // The index of the name in `names` that the text starts with.
  template <std::size_t N>
  int Name(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; ok_ && i < N; ++i) {
      if (rest_.substr(0, names[i].size()) == names[i]) {
        rest_.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    ok_ = false;
    return -1;
  }
  // Exactly `width` digits.
  int Digits(std::size_t width) {
    if (!ok_ || rest_.size() < width) return ok_ = false;
    int v = 0;
    for (std::size_t i = 0; i < width; ++i) {
      const char c = rest_[i];
      if (c < '0' || c > '9') return ok_ = false;
      v = v * 10 + (c - '0');
    }
    rest_.remove_prefix(width);
    return v;
  }
  // "hh:mm:ss".
  void Time(std::tm& tm) {
    tm.tm_hour = Digits(2);
    Literal(":");
    tm.tm_min = Digits(2);
    Literal(":");
    tm.tm_sec = Digits(2);
  }
  bool Done() const { return ok_ && rest_.empty(); }

 private:
  std::string_view rest_;
  bool ok_ = true;
};

// The time of `tm` read as UTC, when it names a real day and time.
std::optional<Clock::time_point> Validated(std::tm tm) {
  if (tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59 || tm.tm_mday < 1) return std::nullopt;
  const std::tm given = tm;
  const std::time_t secs = ::timegm(&tm);
  std::tm back{};
  if (::gmtime_r(&secs, &back) == nullptr) return std::nullopt;
  // timegm carries 31 April into May; such a day does not exist.
  if (back.tm_mday != given.tm_mday || back.tm_mon != given.tm_mon || back.tm_year != given.tm_year) {
    return std::nullopt;
  }
  return Clock::from_time_t(secs);
}

// "<day>, DD<sep>Mon<sep>Y.. hh:mm:ss GMT": IMF-fixdate ("Sun, 06 Nov 1994
// 08:49:37 GMT") and RFC 850 ("Sunday, 06-Nov-94 08:49:37 GMT"). tm_year
// holds the year as written.
template <std::size_t N>
std::optional<std::tm> ParseGmtForm(std::string_view text, const std::array<std::string_view, N>& days,
                                    std::string_view sep, std::size_t year_digits) {
  Cursor c(text);
  std::tm tm{};
  c.Name(days);
  c.Literal(", ");
  tm.tm_mday = c.Digits(2);
  c.Literal(sep);
  tm.tm_mon = c.Name(kMonths);
  c.Literal(sep);
  tm.tm_year = c.Digits(year_digits);
  c.Literal(" ");
  c.Time(tm);
  c.Literal(" GMT");
  if (!c.Done()) return std::nullopt;
  return tm;
}

std::optional<Clock::time_point> ParseImfFixdate(std::string_view text) {
  auto tm = ParseGmtForm(text, kDays, " ", 4);
  if (!tm) return std::nullopt;
  tm->tm_year -= 1900;
  return Validated(*tm);
}

std::optional<Clock::time_point> ParseRfc850(std::string_view text, Clock::time_point now) {
  auto tm = ParseGmtForm(text, kLongDays, "-", 2);
  if (!tm) return std::nullopt;
  const std::time_t now_secs = Clock::to_time_t(now);
  std::tm now_tm{};
  ::gmtime_r(&now_secs, &now_tm);
  const int this_year = now_tm.tm_year + 1900;
  int year = this_year - this_year % 100 + tm->tm_year;
  if (year > this_year + 50) {
    year -= 100;
  } else if (year <= this_year - 50) {
    year += 100;
  }
  tm->tm_year = year - 1900;
  return Validated(*tm);
}

// "Sun Nov  6 08:49:37 1994" (a one-digit day is padded with a space).
std::optional<Clock::time_point> ParseAsctime(std::string_view text) {
  if (text.size() > 8 && text[8] == ' ') {
    // Turn the padding into a zero so the day reads as two digits.
    std::string padded(text);
    padded[8] = '0';
    if (padded.size() > 9 && padded[9] == ' ') return std::nullopt;
    return ParseAsctime(padded);
  }
  Cursor c(text);
  std::tm tm{};
  c.Name(kDays);
  c.Literal(" ");
  tm.tm_mon = c.Name(kMonths);
  c.Literal(" ");
  tm.tm_mday = c.Digits(2);
  c.Literal(" ");
  c.Time(tm);
  c.Literal(" ");
  tm.tm_year = c.Digits(4) - 1900;
  if (!c.Done()) return std::nullopt;
  return Validated(tm);
}

}  // namespace

std::string FormatHttpDate(Clock::time_point t) {
  const std::time_t secs = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday].data(), tm.tm_mday,
                kMonths[tm.tm_mon].data(), tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<Clock::time_point> ParseHttpDate(std::string_view text, Clock::time_point now) {
  if (auto t = ParseImfFixdate(text)) return t;
  if (auto t = ParseRfc850(text, now)) return t;
  return ParseAsctime(text);
}

}  // namespace zv::platform::http
