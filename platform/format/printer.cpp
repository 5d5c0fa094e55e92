// The printer: Printf-style formatting with Go's verbs (see format.h).
#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/format/format.h"
#include "platform/format/internal.h"

namespace zv::format {
namespace {

using namespace internal;  // NOLINT: the library's own helpers

}  // namespace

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
  internal::FormatFloat(num, v, fmt, p, size);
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

}  // namespace zv::format
