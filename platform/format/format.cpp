#include "platform/format/format.h"

#include <cxxabi.h>
#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/encoding/utf8.h"

namespace zv::format {
namespace {

constexpr const char* kLowerHex = "0123456789abcdefx";
constexpr const char* kUpperHex = "0123456789ABCDEFX";

struct PrintRange {
  char32_t lo, hi;
};
#include "platform/format/print_table.inc"

// ---------------------------------------------------------------- UTF-8

using platform::encoding::AppendRune;
using platform::encoding::DecodeRune;
using platform::encoding::EncodeRune;
using platform::encoding::kMaxRune;
using platform::encoding::kRuneError;
using platform::encoding::ValidRune;

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      i += DecodeRune(s.substr(i)).size;
    }
  }
  return n;
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const auto* end = std::end(kPrintRanges);
  const auto* it = std::upper_bound(std::begin(kPrintRanges), end, r,
                                    [](char32_t v, const PrintRange& pr) { return v < pr.lo; });
  if (it == std::begin(kPrintRanges)) return false;
  --it;
  return r <= it->hi;
}

// ---------------------------------------------------------------- quoting

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out += kLowerHex[r >> 4];
    out += kLowerHex[r & 0xF];
    return;
  }
  if (!ValidRune(r)) r = kRuneError;
  int digits = r < 0x10000 ? 4 : 8;
  out += r < 0x10000 ? "\\u" : "\\U";
  for (int s = (digits - 1) * 4; s >= 0; s -= 4) out += kLowerHex[(r >> s) & 0xF];
}

void AppendQuoted(std::string& out, std::string_view s, bool ascii_only) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    auto [r, width] = DecodeRune(s.substr(i));
    if (width == 1 && r == kRuneError) {
      out += "\\x";
      out += kLowerHex[c >> 4];
      out += kLowerHex[c & 0xF];
    } else {
      AppendEscapedRune(out, r, '"', ascii_only);
    }
    i += width;
  }
  out += '"';
}

void AppendQuotedRune(std::string& out, char32_t r, bool ascii_only) {
  if (!ValidRune(r)) r = kRuneError;
  out += '\'';
  AppendEscapedRune(out, r, '\'', ascii_only);
  out += '\'';
}

bool CanBackquote(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto [r, width] = DecodeRune(s.substr(i));
    i += width;
    if (width > 1) {
      if (r == 0xFEFF) return false;  // an invisible BOM would be lost
      continue;
    }
    if (r == kRuneError) return false;
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}

// A scratch buffer on the stack that grows to the heap for huge precisions.
class Scratch {
 public:
  void push_back(char c) {
    if (n_ < sizeof(buf_)) {
      buf_[n_++] = c;
    } else {
      Spill();
      big_ += c;
    }
  }
  void append(std::string_view s) {
    if (!spilled_ && n_ + s.size() <= sizeof(buf_)) {
      std::memcpy(buf_ + n_, s.data(), s.size());
      n_ += s.size();
      return;
    }
    for (char c : s) push_back(c);
  }
  void append(std::size_t count, char c) {
    for (std::size_t i = 0; i < count; ++i) push_back(c);
  }
  std::string_view view() const { return spilled_ ? std::string_view(big_) : std::string_view(buf_, n_); }
  std::size_t size() const { return spilled_ ? big_.size() : n_; }
  char& operator[](std::size_t i) { return spilled_ ? big_[i] : buf_[i]; }
  void resize(std::size_t n) {
    if (spilled_) {
      big_.resize(n);
    } else {
      n_ = n;
    }
  }

 private:
  void Spill() {
    if (!spilled_) {
      big_.assign(buf_, n_);
      spilled_ = true;
    }
  }
  char buf_[160];
  std::size_t n_ = 0;
  bool spilled_ = false;
  std::string big_;
};

// ---------------------------------------------------------------- floats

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

// ---------------------------------------------------------------- durations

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

// ---------------------------------------------------------------- printer

namespace detail {

class Printer {
 public:
  explicit Printer(std::string& out) : out_(out) {}

  void DoPrintf(std::string_view fmt, Args args);

  // Flags of the verb being printed.
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  bool plus_v = false, sharp_v = false;
  bool wid_present = false, prec_present = false;
  int wid = 0, prec = 0;
  char32_t verb = 0;

  bool wrap_errs = false;
  const zv::Error* wrapped = nullptr;

  std::string& out_;
  const Arg* arg_ = nullptr;

  void ClearFlags() {
    plus = minus = sharp = space = zero = plus_v = sharp_v = false;
    wid_present = prec_present = false;
    wid = prec = 0;
  }

  void PrintArg(const Arg& arg, char32_t verb);
  void FmtString(std::string_view s, char32_t verb);

 private:
  void WritePadding(int n) {
    if (n <= 0) return;
    out_.append(static_cast<std::size_t>(n), zero ? '0' : ' ');
  }
  void Pad(std::string_view s) {
    if (!wid_present || wid == 0) {
      out_.append(s);
      return;
    }
    const int width = wid - static_cast<int>(RuneCount(s));
    if (!minus) {
      WritePadding(width);
      out_.append(s);
    } else {
      out_.append(s);
      WritePadding(width);
    }
  }
  void PadNoZero(std::string_view s) {
    const bool old = zero;
    zero = false;
    Pad(s);
    zero = old;
  }
  std::string_view Truncate(std::string_view s) const {
    if (!prec_present) return s;
    int n = prec;
    for (std::size_t i = 0; i < s.size();) {
      if (--n < 0) return s.substr(0, i);
      i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : DecodeRune(s.substr(i)).size;
    }
    return s;
  }

  void BadVerb(char32_t verb);
  void FmtBool(bool v, char32_t verb);
  void FmtInteger(std::uint64_t v, bool is_signed, char32_t verb);
  void FmtIntegerBase(std::uint64_t u, int base, bool is_signed, char32_t verb, bool upper);
  void Fmt0x64(std::uint64_t v, bool leading0x) {
    const bool old = sharp;
    sharp = leading0x;
    FmtIntegerBase(v, 16, false, 'v', false);
    sharp = old;
  }
  void FmtUnicode(std::uint64_t u);
  void FmtC(std::uint64_t c);
  void FmtQc(std::uint64_t c);
  void FmtFloat(double v, int size, char32_t verb);
  void FmtFloatWith(double v, int size, char fmt, int prec);
  void FmtQ(std::string_view s);
  void FmtSbx(std::string_view s, bool upper);
  void FmtBytes(const Arg& arg, char32_t verb);
  void FmtPointer(const Arg& arg, char32_t verb);
  void FmtTypeName(const Arg& arg);
  bool ArgNumber(int& arg_num, std::string_view fmt, std::size_t& i, int num_args);
  bool IntFromArg(Args args, int& arg_num, int& out);

  bool good_arg_num_ = true;
  bool reordered_ = false;
};

void Printer::BadVerb(char32_t v) {
  out_ += "%!";
  AppendRune(out_, v);
  out_ += '(';
  if (arg_ != nullptr && arg_->kind() != Arg::Kind::kNil) {
    AppendTypeName(out_, *arg_);
    out_ += '=';
    const Arg* a = arg_;
    PrintArg(*a, 'v');
    arg_ = a;
  } else {
    out_ += "<nil>";
  }
  out_ += ')';
}

void Printer::FmtBool(bool v, char32_t verb) {
  if (verb == 't' || verb == 'v') {
    Pad(v ? "true" : "false");
  } else {
    BadVerb(verb);
  }
}

void Printer::FmtIntegerBase(std::uint64_t u, int base, bool is_signed, char32_t verb, bool upper) {
  const bool negative = is_signed && static_cast<std::int64_t>(u) < 0;
  if (negative) u = 0 - u;
  const char* digits = upper ? kUpperHex : kLowerHex;

  int p = 0;
  if (prec_present) {
    p = prec;
    // Precision 0 and value 0 print nothing but the padding.
    if (p == 0 && u == 0) {
      const bool old = zero;
      zero = false;
      WritePadding(wid);
      zero = old;
      return;
    }
  } else if (zero && wid_present) {
    p = wid;
    if (negative || plus || space) --p;  // room for the sign
  }

  // Right to left into a buffer large enough for 64 binary digits, the
  // zero fill of a precision, a prefix and a sign.
  char small[80];
  std::string big;
  char* buf = small;
  int size = static_cast<int>(sizeof small);
  if (p + 4 > size) {
    big.resize(static_cast<std::size_t>(p) + 4);
    buf = big.data();
    size = static_cast<int>(big.size());
  }
  int i = size;
  switch (base) {
    case 10:
      while (u >= 10) {
        buf[--i] = static_cast<char>('0' + u % 10);
        u /= 10;
      }
      break;
    case 16:
      while (u >= 16) {
        buf[--i] = digits[u & 0xF];
        u >>= 4;
      }
      break;
    case 8:
      while (u >= 8) {
        buf[--i] = static_cast<char>('0' + (u & 7));
        u >>= 3;
      }
      break;
    case 2:
      while (u >= 2) {
        buf[--i] = static_cast<char>('0' + (u & 1));
        u >>= 1;
      }
      break;
  }
  buf[--i] = digits[u];
  while (i > 0 && p > size - i) buf[--i] = '0';

  if (sharp) {
    switch (base) {
      case 2:
        buf[--i] = 'b';
        buf[--i] = '0';
        break;
      case 8:
        if (buf[i] != '0') buf[--i] = '0';
        break;
      case 16:
        buf[--i] = digits[16];
        buf[--i] = '0';
        break;
    }
  }
  if (verb == 'O') {
    buf[--i] = 'o';
    buf[--i] = '0';
  }
  if (negative) {
    buf[--i] = '-';
  } else if (plus) {
    buf[--i] = '+';
  } else if (space) {
    buf[--i] = ' ';
  }
  // Zero padding was turned into precision above.
  PadNoZero(std::string_view(buf + i, static_cast<std::size_t>(size - i)));
}

void Printer::FmtUnicode(std::uint64_t u) {
  std::string s = "U+";
  int p = 4;
  if (prec_present && prec > 4) p = prec;
  char hex[16];
  int n = 0;
  std::uint64_t x = u;
  do {
    hex[n++] = kUpperHex[x & 0xF];
    x >>= 4;
  } while (x != 0);
  for (int k = n; k < p; ++k) s += '0';
  while (n > 0) s += hex[--n];
  if (sharp && u <= kMaxRune && IsPrint(static_cast<char32_t>(u))) {
    s += " '";
    AppendRune(s, static_cast<char32_t>(u));
    s += '\'';
  }
  PadNoZero(s);
}

void Printer::FmtC(std::uint64_t c) {
  char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
  char buf[4];
  Pad(std::string_view(buf, EncodeRune(r, buf)));
}

void Printer::FmtQc(std::uint64_t c) {
  char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
  std::string s;
  AppendQuotedRune(s, r, plus);
  Pad(s);
}

void Printer::FmtInteger(std::uint64_t v, bool is_signed, char32_t verb) {
  switch (verb) {
    case 'v':
      if (sharp_v && !is_signed) {
        Fmt0x64(v, true);
      } else {
        FmtIntegerBase(v, 10, is_signed, verb, false);
      }
      break;
    case 'd':
      FmtIntegerBase(v, 10, is_signed, verb, false);
      break;
    case 'b':
      FmtIntegerBase(v, 2, is_signed, verb, false);
      break;
    case 'o':
    case 'O':
      FmtIntegerBase(v, 8, is_signed, verb, false);
      break;
    case 'x':
      FmtIntegerBase(v, 16, is_signed, verb, false);
      break;
    case 'X':
      FmtIntegerBase(v, 16, is_signed, verb, true);
      break;
    case 'c':
      FmtC(v);
      break;
    case 'q':
      FmtQc(v);
      break;
    case 'U':
      FmtUnicode(v);
      break;
    default:
      BadVerb(verb);
  }
}

void Printer::FmtFloatWith(double v, int size, char fmt, int p) {
  if (prec_present) p = prec;
  Scratch num;
  num.push_back('+');  // room for the sign
  FormatFloat(num, v, fmt, p, size);
  // From here on the text begins with its sign.
  const std::size_t start = (num[1] == '-' || num[1] == '+') ? 1 : 0;
  if (space && num[start] == '+' && !plus) num[start] = ' ';
  std::string_view t = num.view().substr(start);

  // Infinities and NaN are not numbers to pad with zeros.
  if (t[1] == 'I' || t[1] == 'N') {
    if (t[1] == 'N' && !space && !plus) t.remove_prefix(1);
    PadNoZero(t);
    return;
  }

  Scratch s;  // only used by '#'
  if (sharp && fmt != 'b') {
    s.append(t);
    int digits = 0;
    if (fmt == 'g' || fmt == 'G' || fmt == 'x' || fmt == 'X') {
      digits = p == -1 ? 6 : p;
    }
    std::string tail;
    bool has_point = false, saw_nonzero = false;
    std::string_view body = s.view();
    std::size_t cut = body.size();
    for (std::size_t i = 1; i < body.size(); ++i) {
      char c = body[i];
      if (c == '.') {
        has_point = true;
      } else if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && fmt != 'x' && fmt != 'X')) {
        cut = i;
        break;
      } else {
        if (c != '0') saw_nonzero = true;
        if (saw_nonzero) --digits;
      }
    }
    tail.assign(body.substr(cut));
    s.resize(cut);
    if (!has_point) {
      if (s.size() == 2 && s[1] == '0') --digits;  // a lone 0 counts once
      s.push_back('.');
    }
    for (; digits > 0; --digits) s.push_back('0');
    s.append(tail);
    t = s.view();
  }

  if (plus || t[0] != '+') {
    // Zero padding goes between the sign and the digits.
    if (zero && wid_present && wid > static_cast<int>(t.size())) {
      out_ += t[0];
      WritePadding(wid - static_cast<int>(t.size()));
      out_.append(t.substr(1));
      return;
    }
    Pad(t);
    return;
  }
  Pad(t.substr(1));
}

void Printer::FmtFloat(double v, int size, char32_t verb) {
  switch (verb) {
    case 'v':
      FmtFloatWith(v, size, 'g', -1);
      break;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X':
      FmtFloatWith(v, size, static_cast<char>(verb), -1);
      break;
    case 'f':
    case 'e':
    case 'E':
      FmtFloatWith(v, size, static_cast<char>(verb), 6);
      break;
    case 'F':
      FmtFloatWith(v, size, 'f', 6);
      break;
    default:
      BadVerb(verb);
  }
}

void Printer::FmtQ(std::string_view s) {
  s = Truncate(s);
  if (!wid_present && !(sharp && CanBackquote(s))) {
    AppendQuoted(out_, s, plus);  // no padding: straight into the output
    return;
  }
  std::string q;
  if (sharp && CanBackquote(s)) {
    q.reserve(s.size() + 2);
    q += '`';
    q.append(s);
    q += '`';
  } else {
    AppendQuoted(q, s, plus);
  }
  Pad(q);
}

void Printer::FmtSbx(std::string_view s, bool upper) {
  const char* digits = upper ? kUpperHex : kLowerHex;
  int length = static_cast<int>(s.size());
  if (prec_present && prec < length) length = prec;
  int width = 2 * length;
  if (width > 0) {
    if (space) {
      if (sharp) width *= 2;  // each byte gets its own 0x
      width += length - 1;
    } else if (sharp) {
      width += 2;
    }
  } else {
    if (wid_present) WritePadding(wid);
    return;
  }
  if (wid_present && wid > width && !minus) WritePadding(wid - width);
  if (sharp) {
    out_ += '0';
    out_ += digits[16];
  }
  for (int i = 0; i < length; ++i) {
    if (space && i > 0) {
      out_ += ' ';
      if (sharp) {
        out_ += '0';
        out_ += digits[16];
      }
    }
    const auto c = static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
    out_ += digits[c >> 4];
    out_ += digits[c & 0xF];
  }
  if (wid_present && wid > width && minus) WritePadding(wid - width);
}

void Printer::FmtString(std::string_view s, char32_t verb) {
  switch (verb) {
    case 'v':
      if (sharp_v) {
        FmtQ(s);
      } else {
        Pad(Truncate(s));
      }
      break;
    case 's':
      Pad(Truncate(s));
      break;
    case 'x':
      FmtSbx(s, false);
      break;
    case 'X':
      FmtSbx(s, true);
      break;
    case 'q':
      FmtQ(s);
      break;
    default:
      BadVerb(verb);
  }
}

void Printer::FmtBytes(const Arg& arg, char32_t verb) {
  const std::string_view b = arg.string_value();
  switch (verb) {
    case 's':
    case 'q':
    case 'x':
    case 'X':
      FmtString(b, verb);
      return;
    default:
      break;
  }
  if (sharp_v && (verb == 'v' || verb == 'd')) {
    out_ += "[]byte{";
    for (std::size_t i = 0; i < b.size(); ++i) {
      if (i > 0) out_ += ", ";
      Fmt0x64(static_cast<unsigned char>(b[i]), true);
    }
    out_ += '}';
    return;
  }
  // Every other verb applies to each byte as a number.
  out_ += '[';
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i > 0) out_ += ' ';
    const std::uint8_t c = static_cast<unsigned char>(b[i]);
    const Arg* saved = arg_;
    Arg e(c);
    arg_ = &e;
    FmtInteger(c, false, verb);
    arg_ = saved;
  }
  out_ += ']';
}

void Printer::FmtPointer(const Arg& arg, char32_t verb) {
  const auto u = reinterpret_cast<std::uintptr_t>(arg.object());
  switch (verb) {
    case 'v':
      if (u == 0) {
        Pad("<nil>");
      } else {
        Fmt0x64(u, !sharp);
      }
      break;
    case 'p':
      Fmt0x64(u, !sharp);
      break;
    case 'b':
    case 'o':
    case 'd':
    case 'x':
    case 'X':
      FmtInteger(u, false, verb);
      break;
    default:
      BadVerb(verb);
  }
}

void Printer::FmtTypeName(const Arg& arg) {
  if (arg.kind() == Arg::Kind::kNil) {
    Pad(Truncate("<nil>"));
    return;
  }
  std::string name;
  AppendTypeName(name, arg);
  Pad(Truncate(name));
}

void Printer::PrintArg(const Arg& arg, char32_t v) {
  const Arg* saved = arg_;
  const char32_t saved_verb = verb;
  arg_ = &arg;
  verb = v;
  using K = Arg::Kind;
  if (v == 'T') {
    FmtTypeName(arg);
  } else if (v == 'w' && arg.kind() != K::kError) {
    BadVerb(v);
  } else if (v == 'T') {
    FmtTypeName(arg);
  } else if (v == 'p' && arg.kind() != K::kPointer) {
    BadVerb(v);
  } else {
    switch (arg.kind()) {
      case K::kNil:
        if (v == 'v') {
          Pad("<nil>");
        } else {
          BadVerb(v);
        }
        break;
      case K::kBool:
        FmtBool(arg.bool_value(), v);
        break;
      case K::kInt:
        FmtInteger(static_cast<std::uint64_t>(arg.int_value()), true, v);
        break;
      case K::kUint:
        FmtInteger(arg.uint_value(), false, v);
        break;
      case K::kChar:
        if (v == 'v' || v == 's') {
          if (sharp_v) {
            FmtQc(static_cast<std::uint64_t>(arg.int_value()));
          } else {
            FmtC(static_cast<std::uint64_t>(arg.int_value()));
          }
        } else {
          FmtInteger(static_cast<std::uint64_t>(arg.int_value()), true, v);
        }
        break;
      case K::kFloat32:
        FmtFloat(arg.float_value(), 32, v);
        break;
      case K::kFloat64:
        FmtFloat(arg.float_value(), 64, v);
        break;
      case K::kString:
        FmtString(arg.string_value(), v);
        break;
      case K::kBytes:
        FmtBytes(arg, v);
        break;
      case K::kError: {
        if (v == 'w') {
          if (wrap_errs && wrapped == nullptr) wrapped = arg.error();
          v = 'v';
        }
        if (v == 'v' || v == 's' || v == 'x' || v == 'X' || v == 'q') {
          const zv::Error& e = *arg.error();
          if (v == 'v' && plus_v) {
            FmtString(e.Verbose(), v);
          } else {
            FmtString(e.Text(), v);
          }
        } else {
          BadVerb(v);
        }
        break;
      }
      case K::kDuration:
        if (v == 'v' || v == 's' || v == 'x' || v == 'X' || v == 'q') {
          std::string s;
          AppendDuration(s, std::chrono::nanoseconds(arg.int_value()));
          FmtString(s, v);
        } else {
          FmtInteger(static_cast<std::uint64_t>(arg.int_value()), true, v);
        }
        break;
      case K::kPointer:
        FmtPointer(arg, v);
        break;
      case K::kCustom:
        arg.ops()->print(*this, arg.object());
        break;
    }
  }
  arg_ = saved;
  verb = saved_verb;
}

bool Printer::ArgNumber(int& arg_num, std::string_view fmt, std::size_t& i, int num_args) {
  if (i >= fmt.size() || fmt[i] != '[') return false;
  reordered_ = true;
  // "[n]" with n counted from 1.
  std::size_t close = fmt.find(']', i + 1);
  if (fmt.size() - i < 3 || close == std::string_view::npos) {
    i += 1;
    good_arg_num_ = false;
    return false;
  }
  int n = 0;
  bool digits = close > i + 1;
  for (std::size_t k = i + 1; k < close; ++k) {
    if (fmt[k] < '0' || fmt[k] > '9' || n > 1000000) {
      digits = false;
      break;
    }
    n = n * 10 + (fmt[k] - '0');
  }
  i = close + 1;
  if (digits && n >= 1 && n - 1 < num_args) {
    arg_num = n - 1;
    return true;
  }
  good_arg_num_ = false;
  return digits;
}

bool Printer::IntFromArg(Args args, int& arg_num, int& out) {
  if (arg_num >= static_cast<int>(args.size())) return false;
  const Arg& a = args[static_cast<std::size_t>(arg_num)];
  ++arg_num;
  std::int64_t v;
  switch (a.kind()) {
    case Arg::Kind::kInt:
    case Arg::Kind::kChar:
      v = a.int_value();
      break;
    case Arg::Kind::kUint:
      if (a.uint_value() > 1000000) return false;
      v = static_cast<std::int64_t>(a.uint_value());
      break;
    default:
      return false;
  }
  if (v > 1000000 || v < -1000000) return false;
  out = static_cast<int>(v);
  return true;
}

namespace {
// Reads a decimal number at fmt[i..end); false when there is none or it is
// absurdly large.
bool ParseNum(std::string_view fmt, std::size_t& i, int& num) {
  num = 0;
  bool isnum = false;
  while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
    if (num > 1000000) {  // most likely garbage
      num = 0;
      i = fmt.size();
      return false;
    }
    num = num * 10 + (fmt[i] - '0');
    isnum = true;
    ++i;
  }
  return isnum;
}
}  // namespace

void Printer::DoPrintf(std::string_view fmt, Args args) {
  const int nargs = static_cast<int>(args.size());
  int arg_num = 0;
  bool after_index = false;
  reordered_ = false;
  const std::size_t end = fmt.size();
  std::size_t i = 0;
  while (i < end) {
    good_arg_num_ = true;
    const std::size_t lasti = i;
    while (i < end && fmt[i] != '%') ++i;
    if (i > lasti) out_.append(fmt.data() + lasti, i - lasti);
    if (i >= end) break;
    ++i;  // the '%'
    ClearFlags();

    // Flags, with a fast path for a plain lower-case verb.
    bool simple_done = false;
    for (; i < end; ++i) {
      const char c = fmt[i];
      if (c == '#') {
        sharp = true;
      } else if (c == '0') {
        zero = !minus;  // zeros only pad on the left
      } else if (c == '+') {
        plus = true;
      } else if (c == '-') {
        minus = true;
        zero = false;
      } else if (c == ' ') {
        space = true;
      } else {
        if (c >= 'a' && c <= 'z' && arg_num < nargs) {
          if (c == 'v' || c == 'w') {
            sharp_v = sharp;
            sharp = false;
            plus_v = plus;
            plus = false;
          }
          PrintArg(args[static_cast<std::size_t>(arg_num)], static_cast<char32_t>(c));
          ++arg_num;
          ++i;
          simple_done = true;
        }
        break;
      }
    }
    if (simple_done) continue;

    after_index = ArgNumber(arg_num, fmt, i, nargs);

    // Width.
    if (i < end && fmt[i] == '*') {
      ++i;
      wid_present = IntFromArg(args, arg_num, wid);
      if (!wid_present) out_ += "%!(BADWIDTH)";
      if (wid < 0) {
        wid = -wid;
        minus = true;
        zero = false;
      }
      after_index = false;
    } else {
      wid_present = ParseNum(fmt, i, wid);
      if (after_index && wid_present) good_arg_num_ = false;  // "%[3]2d"
    }

    // Precision.
    if (i + 1 < end && fmt[i] == '.') {
      ++i;
      if (after_index) good_arg_num_ = false;  // "%[3].2d"
      after_index = ArgNumber(arg_num, fmt, i, nargs);
      if (i < end && fmt[i] == '*') {
        ++i;
        prec_present = IntFromArg(args, arg_num, prec);
        if (prec < 0) {  // a negative precision means none
          prec = 0;
          prec_present = false;
        }
        if (!prec_present) out_ += "%!(BADPREC)";
        after_index = false;
      } else {
        prec_present = ParseNum(fmt, i, prec);
        if (!prec_present) {
          prec = 0;
          prec_present = true;
        }
      }
    }

    if (!after_index) after_index = ArgNumber(arg_num, fmt, i, nargs);

    if (i >= end) {
      out_ += "%!(NOVERB)";
      break;
    }

    char32_t v;
    if (static_cast<unsigned char>(fmt[i]) < 0x80) {
      v = static_cast<unsigned char>(fmt[i]);
      ++i;
    } else {
      auto [r, size] = DecodeRune(fmt.substr(i));
      v = r;
      i += static_cast<std::size_t>(size);
    }

    if (v == '%') {  // takes no argument and ignores width and precision
      out_ += '%';
    } else if (!good_arg_num_) {
      out_ += "%!";
      AppendRune(out_, v);
      out_ += "(BADINDEX)";
    } else if (arg_num >= nargs) {
      out_ += "%!";
      AppendRune(out_, v);
      out_ += "(MISSING)";
    } else {
      if (v == 'v' || v == 'w') {
        sharp_v = sharp;
        sharp = false;
        plus_v = plus;
        plus = false;
      }
      PrintArg(args[static_cast<std::size_t>(arg_num)], v);
      ++arg_num;
    }
  }

  if (!reordered_ && arg_num < nargs) {
    ClearFlags();
    out_ += "%!(EXTRA ";
    for (int k = arg_num; k < nargs; ++k) {
      if (k > arg_num) out_ += ", ";
      const Arg& a = args[static_cast<std::size_t>(k)];
      if (a.kind() == Arg::Kind::kNil) {
        out_ += "<nil>";
      } else {
        AppendTypeName(out_, a);
        out_ += '=';
        PrintArg(a, 'v');
      }
    }
    out_ += ')';
  }
}

// ---------------------------------------------------------------- hooks

void PrintArg(Printer& p, const Arg& arg) { p.PrintArg(arg, p.verb); }

void PrintText(Printer& p, std::string_view text) { p.out_.append(text); }

void PrintStringer(Printer& p, const std::string& text) { p.FmtString(text, p.verb); }

bool PlusFlag(const Printer& p) { return p.plus_v; }

bool SharpFlag(const Printer& p) { return p.sharp_v; }

char32_t CurrentVerb(const Printer& p) { return p.verb; }

void AppendDemangled(std::string& out, const char* mangled) {
  int status = 0;
  char* name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (status == 0 && name != nullptr) {
    out += name;
  } else {
    out += mangled;
  }
  std::free(name);
}

void AppendTypeName(std::string& out, const Arg& arg) {
  switch (arg.kind()) {
    case Arg::Kind::kNil:
      out += "<nil>";
      break;
    case Arg::Kind::kCustom:
      arg.ops()->type_name(out, arg.object());
      break;
    default:
      out += arg.builtin_type_name();
      break;
  }
}

zv::Error Errorf(std::string_view fmt, Args args) {
  std::string text;
  Printer p(text);
  p.wrap_errs = true;
  p.DoPrintf(fmt, args);
  if (p.wrapped == nullptr) return zv::Error(std::move(text));
  const zv::Error& cause = *p.wrapped;
  return zv::Error(std::move(text), cause.Kind()).WithCause(cause);
}

}  // namespace detail

// ---------------------------------------------------------------- public

void Vappendf(std::string& out, std::string_view fmt, Args args) {
  detail::Printer p(out);
  p.DoPrintf(fmt, args);
}

std::string Vsprintf(std::string_view fmt, Args args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  Vappendf(out, fmt, args);
  return out;
}

std::string FormatFloat(double v, char fmt, int prec, int bits) {
  Scratch s;
  FormatFloat(s, v, fmt, prec, bits == 32 ? 32 : 64);
  return std::string(s.view());
}

std::string Quote(std::string_view text, bool ascii_only) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendQuoted(out, text, ascii_only);
  return out;
}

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
