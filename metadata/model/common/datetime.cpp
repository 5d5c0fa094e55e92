#include "metadata/model/common/datetime.h"

#include <chrono>

#include <fmt/format.h>

#include "platform/format/format.h"

namespace zv::metadata::model::common {
namespace {

using namespace std::chrono;

bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

Error BadTime(std::string_view text) {
  return zv::Errorf("parsing time %q as \"2006-01-02T15:04:05Z07:00\": not an RFC 3339 date-time", text);
}

}  // namespace

std::int64_t ToUnixMillis(const DateTime& t) {
  const util::jobs::Time at{seconds{t.unix_seconds} + microseconds{t.nanos / 1000}};
  return util::jobs::UnixMillis(at);
}

DateTime FromUnixMillis(std::int64_t millis) {
  const auto at = util::jobs::TimeFromUnixMillis(millis).time_since_epoch();
  const auto secs = floor<seconds>(at);
  return DateTime{secs.count(), static_cast<std::int32_t>(duration_cast<nanoseconds>(at - secs).count()), 0};
}

namespace {

// Writes `v` as exactly `width` decimal digits at `out`.
char* PutDigits(char* out, unsigned v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return out + width;
}

}  // namespace

// Every package and version answer carries several of these: written by
// hand, without a formatting pass per field.
std::string FormatRfc3339(const DateTime& t) {
  const sys_seconds local{seconds{t.unix_seconds + t.offset_seconds}};
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{local - day};
  const int year = static_cast<int>(ymd.year());
  std::string out;
  if (year >= 0 && year <= 9999) {
    char buf[40];
    char* p = PutDigits(buf, static_cast<unsigned>(year), 4);
    *p++ = '-';
    p = PutDigits(p, static_cast<unsigned>(ymd.month()), 2);
    *p++ = '-';
    p = PutDigits(p, static_cast<unsigned>(ymd.day()), 2);
    *p++ = 'T';
    p = PutDigits(p, static_cast<unsigned>(hms.hours().count()), 2);
    *p++ = ':';
    p = PutDigits(p, static_cast<unsigned>(hms.minutes().count()), 2);
    *p++ = ':';
    p = PutDigits(p, static_cast<unsigned>(hms.seconds().count()), 2);
    if (t.nanos > 0 && t.nanos < 1'000'000'000) {
      *p++ = '.';
      char* frac = p;
      p = PutDigits(p, static_cast<unsigned>(t.nanos), 9);
      while (p > frac && p[-1] == '0') --p;
    } else if (t.nanos != 0) {
      const std::string frac = fmt::format(".{:09d}", t.nanos);
      out.assign(buf, p);
      out += std::string_view(frac).substr(0, frac.find_last_not_of('0') + 1);
      p = buf;
    }
    out.append(buf, p);
  } else {
    out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", year, static_cast<unsigned>(ymd.month()),
                      static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                      hms.seconds().count());
    if (t.nanos != 0) {
      std::string frac = fmt::format("{:09d}", t.nanos);
      while (frac.back() == '0') frac.pop_back();
      out += '.' + frac;
    }
  }
  if (t.offset_seconds == 0) return out + 'Z';
  const int off = t.offset_seconds < 0 ? -t.offset_seconds : t.offset_seconds;
  return out + fmt::format("{}{:02d}:{:02d}", t.offset_seconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
}

Result<DateTime> ParseRfc3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se)) {
    return Fail(BadTime(s));
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return Fail(BadTime(s));
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (s[pos] == '.') {
    std::size_t n = 0;
    for (++pos; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++n) {
      if (n == 9) return Fail(BadTime(s));
      nanos = nanos * 10 + (s[pos] - '0');
    }
    if (n == 0) return Fail(BadTime(s));
    for (; n < 9; ++n) nanos *= 10;
  }
  std::int32_t offset = 0;
  const auto zone = s.substr(pos);
  if (zone != "Z" && zone != "z") {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !Digits(zone, 1, 2, oh) || zone[3] != ':' ||
        !Digits(zone, 4, 2, om) || oh > 23 || om > 59) {
      return Fail(BadTime(s));
    }
    offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  }
  const auto local = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se};
  return DateTime{local.time_since_epoch().count() - offset, nanos, offset};
}

}  // namespace zv::metadata::model::common
