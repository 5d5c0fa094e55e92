// Go's duration text: time.Duration.String and time.ParseDuration.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "platform/format/format.h"
#include "platform/format/internal.h"

namespace zv::format {
namespace {

using internal::kLowerHex;

// Writes v's fraction of `prec` digits right to left ending at buf[w],
// omitting trailing zeros (and the point when all are zero).
int FmtFrac(char* buf, int w, std::uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int FmtInt(char* buf, int w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// The quoting of time's error messages: printable ASCII as is, with \ and "
// escaped; every other byte as \xNN.
std::string TimeQuote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F) {
      out += "\\x";
      out += kLowerHex[c >> 4];
      out += kLowerHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

zv::Error InvalidDuration(std::string_view orig) {
  return zv::Error("time: invalid duration " + TimeQuote(orig), zv::ErrorKind::kInvalidArgument);
}

constexpr std::uint64_t kMaxDur = std::uint64_t{1} << 63;

}  // namespace

void AppendDuration(std::string& out, std::chrono::nanoseconds d) {
  // Largest text: "-2562047h47m16.854775808s".
  char buf[32];
  int w = sizeof buf;
  std::uint64_t u = static_cast<std::uint64_t>(d.count());
  const bool neg = d.count() < 0;
  if (neg) u = 0 - u;

  if (u < 1000000000) {
    // Under one second: the smallest unit that keeps the integer part non-zero.
    int prec = 0;
    buf[--w] = 's';
    --w;
    if (u == 0) {
      out += "0s";
      return;
    }
    if (u < 1000) {
      buf[w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // U+00B5 MICRO SIGN, two bytes.
      buf[w] = static_cast<char>(0xB5);
      buf[--w] = static_cast<char>(0xC2);
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, w, u % 60);  // seconds
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  out.append(buf + w, sizeof buf - static_cast<std::size_t>(w));
}

std::string Duration(std::chrono::nanoseconds d) {
  std::string out;
  AppendDuration(out, d);
  return out;
}

zv::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  std::uint64_t total = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return zv::Fail(InvalidDuration(orig));

  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return zv::Fail(InvalidDuration(orig));

    // Integer part.
    std::uint64_t v = 0;
    std::size_t k = 0;
    for (; k < s.size() && s[k] >= '0' && s[k] <= '9'; ++k) {
      if (v > kMaxDur / 10) return zv::Fail(InvalidDuration(orig));
      v = v * 10 + static_cast<std::uint64_t>(s[k] - '0');
      if (v > kMaxDur) return zv::Fail(InvalidDuration(orig));
    }
    const bool pre = k > 0;
    s.remove_prefix(k);

    // Fraction: digits past what 63 bits hold are dropped.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      k = 0;
      for (; k < s.size() && s[k] >= '0' && s[k] <= '9'; ++k) {
        if (overflow) continue;
        if (f > (kMaxDur - 1) / 10) {
          overflow = true;
          continue;
        }
        const std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[k] - '0');
        if (y > kMaxDur) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = k > 0;
      s.remove_prefix(k);
    }
    if (!pre && !post) return zv::Fail(InvalidDuration(orig));  // "." or "-.s"

    // Unit.
    k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) ++k;
    if (k == 0) {
      return zv::Fail(zv::Error("time: missing unit in duration " + TimeQuote(orig), zv::ErrorKind::kInvalidArgument));
    }
    const std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    std::uint64_t unit;
    if (u == "ns") {
      unit = 1;
    } else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") {
      unit = 1000;
    } else if (u == "ms") {
      unit = 1000000;
    } else if (u == "s") {
      unit = 1000000000;
    } else if (u == "m") {
      unit = 60000000000;
    } else if (u == "h") {
      unit = 3600000000000;
    } else {
      return zv::Fail(zv::Error("time: unknown unit " + TimeQuote(u) + " in duration " + TimeQuote(orig),
                                zv::ErrorKind::kInvalidArgument));
    }
    if (v > kMaxDur / unit) return zv::Fail(InvalidDuration(orig));
    v *= unit;
    if (f > 0) {
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxDur) return zv::Fail(InvalidDuration(orig));
    }
    total += v;
    if (total > kMaxDur) return zv::Fail(InvalidDuration(orig));
  }
  if (neg) return std::chrono::nanoseconds(static_cast<std::int64_t>(0 - total));
  if (total > kMaxDur - 1) return zv::Fail(InvalidDuration(orig));
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

zv::Result<std::chrono::nanoseconds> DurationFromText(std::string_view text) { return ParseDuration(text); }

zv::Result<std::chrono::nanoseconds> DurationFromNumber(double nanoseconds) {
  // 2^63 is the first double past the int64 range.
  if (std::isnan(nanoseconds) || nanoseconds >= 9223372036854775808.0 || nanoseconds < -9223372036854775808.0) {
    return zv::Fail(zv::Error(Sprintf("duration out of range: %v", nanoseconds), zv::ErrorKind::kInvalidArgument));
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds));
}

std::chrono::nanoseconds DurationFromNumber(std::int64_t nanoseconds) { return std::chrono::nanoseconds(nanoseconds); }

}  // namespace zv::format
