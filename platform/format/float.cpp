// Go's float formatting (strconv.FormatFloat), on std::to_chars.
#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "platform/format/format.h"
#include "platform/format/internal.h"

namespace zv::format {
namespace internal {
namespace {

// Decimal digits of a float: value = 0.d1d2d3... * 10^dp.
struct Decimal {
  char d[800];
  int nd = 0;
  int dp = 0;
};

// Parses the scientific output of to_chars ("d.ddde+XX") into d, trimming
// trailing zeros when asked; zero gives nd = dp = 0.
void ParseScientific(std::string_view s, Decimal& dec, bool trim) {
  dec.nd = 0;
  std::size_t i = 0;
  if (s[i] == '-') ++i;
  int exp = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.') continue;
    if (c == 'e') {
      std::from_chars(s.data() + i + (s[i + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
      break;
    }
    dec.d[dec.nd++] = c;
  }
  dec.dp = exp + 1;
  if (trim) {
    while (dec.nd > 0 && dec.d[dec.nd - 1] == '0') --dec.nd;
  }
  if (dec.nd == 0 || (dec.nd > 0 && std::all_of(dec.d, dec.d + dec.nd, [](char c) { return c == '0'; }))) {
    if (trim) dec.nd = 0;
    if (dec.nd == 0) dec.dp = 0;
  }
}

// The fewest digits that read back as v (as a float when size is 32).
// fmt's shortest form is several times faster than std::to_chars here.
void ShortestDecimal(double v, int size, Decimal& dec) {
  char buf[64];
  char* end = size == 32 ? fmt::format_to(buf, FMT_COMPILE("{}"), static_cast<float>(v))
                         : fmt::format_to(buf, FMT_COMPILE("{}"), v);
  // The text is either fixed ("0.125", "100") or exponent ("1.5e-07").
  int nd = 0, int_digits = -1, exp = 0;
  for (const char* c = buf; c < end; ++c) {
    if (*c >= '0' && *c <= '9') {
      dec.d[nd++] = *c;
    } else if (*c == '.') {
      int_digits = nd;
    } else if (*c == 'e') {
      std::from_chars(c + (c[1] == '+' ? 2 : 1), end, exp);
      break;
    }
  }
  if (int_digits < 0) int_digits = nd;
  int dp = int_digits + exp;
  int first = 0;
  while (first < nd && dec.d[first] == '0') {
    ++first;
    --dp;
  }
  while (nd > first && dec.d[nd - 1] == '0') --nd;
  if (first > 0) std::memmove(dec.d, dec.d + first, static_cast<std::size_t>(nd - first));
  dec.nd = nd - first;
  dec.dp = dec.nd == 0 ? 0 : dp;
}

// v rounded to `digits` significant digits (1 <= digits <= 700).
void RoundedDecimal(double v, int digits, Decimal& dec, bool trim) {
  char buf[800];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific, digits - 1);
  ParseScientific(std::string_view(buf, res.ptr - buf), dec, trim);
}

void AppendE(Scratch& out, bool neg, const Decimal& d, int prec, char fmt) {
  if (neg) out.push_back('-');
  out.push_back(d.nd != 0 ? d.d[0] : '0');
  if (prec > 0) {
    out.push_back('.');
    int i = 1;
    int m = std::min(d.nd, prec + 1);
    for (; i < m; ++i) out.push_back(d.d[i]);
    for (; i <= prec; ++i) out.push_back('0');
  }
  out.push_back(fmt);
  int exp = d.nd == 0 ? 0 : d.dp - 1;
  out.push_back(exp < 0 ? '-' : '+');
  exp = std::abs(exp);
  if (exp < 10) {
    out.push_back('0');
    out.push_back(static_cast<char>('0' + exp));
  } else if (exp < 100) {
    out.push_back(static_cast<char>('0' + exp / 10));
    out.push_back(static_cast<char>('0' + exp % 10));
  } else {
    out.push_back(static_cast<char>('0' + exp / 100));
    out.push_back(static_cast<char>('0' + exp / 10 % 10));
    out.push_back(static_cast<char>('0' + exp % 10));
  }
}

void AppendF(Scratch& out, bool neg, const Decimal& d, int prec) {
  if (neg) out.push_back('-');
  if (d.dp > 0) {
    int m = std::min(d.nd, d.dp);
    for (int i = 0; i < m; ++i) out.push_back(d.d[i]);
    for (; m < d.dp; ++m) out.push_back('0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      int j = d.dp + i - 1;
      out.push_back(0 <= j && j < d.nd ? d.d[j] : '0');
    }
  }
}

// Binary exponent form: mantissa "p" exponent, both decimal.
void AppendB(Scratch& out, double v, int size) {
  std::uint64_t mant;
  int exp;
  bool neg;
  if (size == 32) {
    float f = static_cast<float>(v);
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    neg = bits >> 31;
    exp = static_cast<int>((bits >> 23) & 0xFF);
    mant = bits & ((1u << 23) - 1);
    if (exp == 0) {
      exp++;
    } else {
      mant |= 1u << 23;
    }
    exp += -127 - 23;
  } else {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    neg = bits >> 63;
    exp = static_cast<int>((bits >> 52) & 0x7FF);
    mant = bits & ((std::uint64_t{1} << 52) - 1);
    if (exp == 0) {
      exp++;
    } else {
      mant |= std::uint64_t{1} << 52;
    }
    exp += -1023 - 52;
  }
  char buf[32];
  if (neg) out.push_back('-');
  out.append(std::string_view(buf, std::to_chars(buf, buf + sizeof buf, mant).ptr - buf));
  out.push_back('p');
  if (exp >= 0) out.push_back('+');
  out.append(std::string_view(buf, std::to_chars(buf, buf + sizeof buf, exp).ptr - buf));
}

// Hexadecimal mantissa and binary exponent: -0x1.8p+01.
void AppendX(Scratch& out, double v, int size, int prec, char fmt) {
  const bool upper = fmt == 'X';
  const char* hex = upper ? kUpperHex : kLowerHex;
  bool neg = std::signbit(v);
  v = std::fabs(v);
  // mant holds the value with its leading 1 at bit 60.
  std::uint64_t mant = 0;
  int exp = 0;
  if (v != 0) {
    int e;
    double m = std::frexp(v, &e);  // m in [0.5, 1)
    mant = static_cast<std::uint64_t>(std::ldexp(m, 61));
    exp = e - 1;
    if (size == 32) {
      // float32 carries 24 bits; the rest are zero already.
    }
  }
  if (prec >= 0 && prec < 15 && mant != 0) {
    const int keep = 60 - prec * 4;  // bits below the kept hex digits
    const std::uint64_t rest = mant & ((std::uint64_t{1} << keep) - 1);
    const std::uint64_t half = std::uint64_t{1} << (keep - 1);
    mant >>= keep;
    if (rest > half || (rest == half && (mant & 1))) ++mant;
    mant <<= keep;
    if (mant & (std::uint64_t{1} << 61)) {  // rounded up to 2.0
      mant >>= 1;
      ++exp;
    }
  }
  if (neg) out.push_back('-');
  out.push_back('0');
  out.push_back(upper ? 'X' : 'x');
  out.push_back(static_cast<char>('0' + ((mant >> 60) & 1)));
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    out.push_back('.');
    for (; mant != 0; mant <<= 4) out.push_back(hex[(mant >> 60) & 0xF]);
  } else if (prec > 0) {
    out.push_back('.');
    for (int i = 0; i < prec; ++i, mant <<= 4) out.push_back(hex[(mant >> 60) & 0xF]);
  }
  out.push_back(upper ? 'P' : 'p');
  out.push_back(exp < 0 ? '-' : '+');
  exp = std::abs(exp);
  char buf[8];
  auto n = std::to_chars(buf, buf + sizeof buf, exp).ptr - buf;
  if (n < 2) out.push_back('0');
  out.append(std::string_view(buf, n));
}

// %f of huge numbers or precisions, kept apart from the common path.
[[gnu::noinline]] void AppendLongFixed(Scratch& out, double v, int prec) {
  // A double has at most 1074 fraction digits; past them all are 0.
  constexpr int kMaxFraction = 1100;
  std::string buf(1500, '\0');
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed,
                           std::min(prec, kMaxFraction));
  out.append(std::string_view(buf.data(), static_cast<std::size_t>(res.ptr - buf.data())));
  if (prec > kMaxFraction) out.append(static_cast<std::size_t>(prec - kMaxFraction), '0');
}

}  // namespace

// The text of v as Go's strconv.AppendFloat gives it for fmt/prec.
void FormatFloat(Scratch& out, double v, char fmt, int prec, int size) {
  if (size == 32) v = static_cast<float>(v);
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  const bool neg = std::signbit(v);
  if (fmt == 'b') {
    AppendB(out, v, size);
    return;
  }
  if (fmt == 'x' || fmt == 'X') {
    AppendX(out, v, size, prec, fmt);
    return;
  }
  // Beyond this many digits a double's decimal expansion is exact anyway.
  constexpr int kMaxDigits = 770;
  Decimal d;
  switch (fmt) {
    case 'e':
    case 'E':
      if (prec < 0) {
        ShortestDecimal(v, size, d);
        prec = std::max(d.nd - 1, 0);
      } else {
        RoundedDecimal(v, std::min(prec + 1, kMaxDigits), d, false);
      }
      AppendE(out, neg, d, prec, fmt);
      return;
    case 'f':
      if (prec < 0) {
        ShortestDecimal(v, size, d);
        AppendF(out, neg, d, std::max(d.nd - d.dp, 0));
      } else {
        char buf[64];
        auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, prec);
        if (res.ec == std::errc()) {
          out.append(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
        } else {
          AppendLongFixed(out, v, prec);
        }
      }
      return;
    case 'g':
    case 'G': {
      int eprec = prec;
      const bool shortest = prec < 0;
      if (shortest) {
        ShortestDecimal(v, size, d);
        prec = d.nd;
        eprec = 6;
      } else {
        if (prec == 0) prec = 1;
        RoundedDecimal(v, std::min(prec, kMaxDigits), d, true);
        eprec = prec;
        if (eprec > d.nd && d.nd >= d.dp) eprec = d.nd;
      }
      const int exp = d.dp - 1;
      if (exp < -4 || exp >= eprec) {
        if (prec > d.nd) prec = d.nd;
        AppendE(out, neg, d, prec - 1, fmt == 'g' ? 'e' : 'E');
        return;
      }
      if (prec > d.dp) prec = d.nd;
      AppendF(out, neg, d, std::max(prec - d.dp, 0));
      return;
    }
    default:
      out.push_back('%');
      out.push_back(fmt);
      return;
  }
}

}  // namespace internal

std::string FormatFloat(double v, char fmt, int prec, int bits) {
  internal::Scratch s;
  internal::FormatFloat(s, v, fmt, prec, bits == 32 ? 32 : 64);
  return std::string(s.view());
}

}  // namespace zv::format
