// The weakly typed conversions of configuration values into record fields.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "commons/sysconfig/fields.h"
#include "platform/format/format.h"

namespace zv::commons::sysconfig::decode {
namespace {

std::string KindName(const Value& v) {
  if (v.IsList()) return "slice";
  std::string name = ValueTypeName(v);
  return name == "nil" ? "invalid" : name;
}

std::string Unconvertible(const std::string& path, std::string_view type, const Value& v) {
  return "'" + path + "' expected type '" + std::string(type) + "', got unconvertible type '" + ValueTypeName(v) +
         "', value: '" + ValueDisplay(v) + "'";
}

// Go's strconv errors, e.g. `strconv.ParseInt: parsing "x": invalid syntax`.
std::string SyntaxError(std::string_view fn, std::string_view text, bool range = false) {
  return "strconv." + std::string(fn) + ": parsing " + format::Quote(text) + ": " +
         (range ? "value out of range" : "invalid syntax");
}

// Digits of an integer literal as Go reads them with base 0: "0x", "0o", "0b"
// or a leading "0" choose the base, "_" may separate digits. Returns false on
// a syntax error; `overflow` reports a value past 64 bits.
bool ParseUnsignedLiteral(std::string_view s, std::uint64_t& out, bool& overflow) {
  overflow = false;
  if (s.empty()) return false;
  unsigned base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, prefixed = true;
    else if (p == 'o') base = 8, prefixed = true;
    else if (p == 'b') base = 2, prefixed = true;
    else base = 8;
    if (prefixed) s.remove_prefix(2);
  }
  bool last_digit = prefixed ? false : true;  // "_" may follow a base prefix
  bool any = false;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      if (!last_digit && !(prefixed && i == 0)) return false;
      if (i + 1 == s.size()) return false;
      last_digit = false;
      continue;
    }
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'z') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'Z') d = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    if (d >= base) return false;
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / base) overflow = true;
    v = v * base + d;
    last_digit = true;
    any = true;
  }
  if (!any) return false;
  out = v;
  return true;
}

}  // namespace

void ToString(const Value& v, std::string& out, const std::string& path, Errors& errs) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::string>) out = x;
        else if constexpr (std::is_same_v<X, bool>) out = x ? "1" : "0";
        else if constexpr (std::is_same_v<X, std::int64_t> || std::is_same_v<X, std::uint64_t>) out = std::to_string(x);
        else if constexpr (std::is_same_v<X, double>) out = format::FormatFloat(x, 'f', -1, v.IsFloat32() ? 32 : 64);
        else errs.push_back(Unconvertible(path, "string", v));
      },
      v.data());
}

void ToBool(const Value& v, bool& out, const std::string& path, Errors& errs) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, bool>) {
          out = x;
        } else if constexpr (std::is_same_v<X, std::int64_t> || std::is_same_v<X, std::uint64_t> ||
                             std::is_same_v<X, double>) {
          out = x != 0;
        } else if constexpr (std::is_same_v<X, std::string>) {
          if (x.empty() || x == "0" || x == "f" || x == "F" || x == "FALSE" || x == "false" || x == "False") {
            out = false;
          } else if (x == "1" || x == "t" || x == "T" || x == "TRUE" || x == "true" || x == "True") {
            out = true;
          } else {
            errs.push_back("cannot parse '" + path + "' as bool: " + SyntaxError("ParseBool", x));
          }
        } else {
          errs.push_back(Unconvertible(path, "bool", v));
        }
      },
      v.data());
}

void ToInt(const Value& v, std::int64_t& out, int bits, const std::string& path, Errors& errs) {
  const std::int64_t max = bits >= 64 ? std::numeric_limits<std::int64_t>::max() : (std::int64_t{1} << (bits - 1)) - 1;
  const std::int64_t min = -max - 1;
  auto overflows = [&](auto x) { errs.push_back("cannot parse '" + path + "', " + std::to_string(x) +
                                                " overflows int" + std::to_string(bits)); };
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, bool>) {
          out = x ? 1 : 0;
        } else if constexpr (std::is_same_v<X, std::int64_t>) {
          if (x < min || x > max) return overflows(x);
          out = x;
        } else if constexpr (std::is_same_v<X, std::uint64_t>) {
          if (x > static_cast<std::uint64_t>(max)) return overflows(x);
          out = static_cast<std::int64_t>(x);
        } else if constexpr (std::is_same_v<X, double>) {
          // The bounds are powers of two, exact as doubles: max + 1 itself is out.
          const double bound = std::ldexp(1.0, bits - 1);
          if (!(x >= -bound && x < bound)) {
            errs.push_back("cannot parse '" + path + "', " + ValueDisplay(v) + " overflows int" + std::to_string(bits));
            return;
          }
          out = static_cast<std::int64_t>(x);  // the fraction is dropped
        } else if constexpr (std::is_same_v<X, std::string>) {
          std::string_view s = x;
          bool negative = false;
          if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
            negative = s[0] == '-';
            s.remove_prefix(1);
          }
          std::uint64_t u = 0;
          bool overflow = false;
          if (!ParseUnsignedLiteral(s, u, overflow)) {
            errs.push_back("cannot parse '" + path + "' as int: " + SyntaxError("ParseInt", x));
            return;
          }
          std::uint64_t limit = negative ? static_cast<std::uint64_t>(max) + 1 : static_cast<std::uint64_t>(max);
          if (overflow || u > limit) {
            errs.push_back("cannot parse '" + path + "' as int: " + SyntaxError("ParseInt", x, true));
            return;
          }
          out = negative ? static_cast<std::int64_t>(0 - u) : static_cast<std::int64_t>(u);
        } else {
          errs.push_back(Unconvertible(path, "int", v));
        }
      },
      v.data());
}

void ToUint(const Value& v, std::uint64_t& out, int bits, const std::string& path, Errors& errs) {
  const std::uint64_t max = bits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
  auto overflows = [&](const std::string& x) {
    errs.push_back("cannot parse '" + path + "', " + x + " overflows uint" + std::to_string(bits));
  };
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, bool>) {
          out = x ? 1 : 0;
        } else if constexpr (std::is_same_v<X, std::int64_t>) {
          if (x < 0 || static_cast<std::uint64_t>(x) > max) return overflows(std::to_string(x));
          out = static_cast<std::uint64_t>(x);
        } else if constexpr (std::is_same_v<X, std::uint64_t>) {
          if (x > max) return overflows(std::to_string(x));
          out = x;
        } else if constexpr (std::is_same_v<X, double>) {
          // max + 1 is a power of two, exact as a double; max itself rounds up to it.
          if (!(x >= 0 && x < std::ldexp(1.0, bits))) return overflows(ValueDisplay(v));
          out = static_cast<std::uint64_t>(x);
        } else if constexpr (std::is_same_v<X, std::string>) {
          std::string_view s = x;
          if (!s.empty() && s[0] == '+') s.remove_prefix(1);
          std::uint64_t u = 0;
          bool overflow = false;
          if (!ParseUnsignedLiteral(s, u, overflow)) {
            errs.push_back("cannot parse '" + path + "' as uint: " + SyntaxError("ParseUint", x));
            return;
          }
          if (overflow || u > max) {
            errs.push_back("cannot parse '" + path + "' as uint: " + SyntaxError("ParseUint", x, true));
            return;
          }
          out = u;
        } else {
          errs.push_back(Unconvertible(path, "uint", v));
        }
      },
      v.data());
}

void ToFloat(const Value& v, double& out, int bits, const std::string& path, Errors& errs) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, bool>) {
          out = x ? 1 : 0;
        } else if constexpr (std::is_same_v<X, std::int64_t> || std::is_same_v<X, std::uint64_t> ||
                             std::is_same_v<X, double>) {
          out = static_cast<double>(x);
        } else if constexpr (std::is_same_v<X, std::string>) {
          std::string s = x;
          s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
          char* end = nullptr;
          errno = 0;
          double d = s.empty() || std::isspace(static_cast<unsigned char>(s[0])) ? 0 : std::strtod(s.c_str(), &end);
          if (s.empty() || end != s.c_str() + s.size()) {
            errs.push_back("cannot parse '" + path + "' as float: " + SyntaxError("ParseFloat", x));
            return;
          }
          if (errno == ERANGE || (bits == 32 && std::isfinite(d) &&
                                  std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max()))) {
            errs.push_back("cannot parse '" + path + "' as float: " + SyntaxError("ParseFloat", x, true));
            return;
          }
          out = d;
        } else {
          errs.push_back(Unconvertible(path, "float64", v));
        }
      },
      v.data());
}

void ToDuration(const Value& v, std::chrono::nanoseconds& out, const std::string& path, Errors& errs) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::string>) {
          auto d = format::DurationFromText(x);
          if (!d) {
            errs.push_back("error decoding '" + path + "': " + d.error().Text());
            return;
          }
          out = *d;
        } else if constexpr (std::is_same_v<X, std::int64_t>) {
          out = std::chrono::nanoseconds(x);
        } else if constexpr (std::is_same_v<X, std::uint64_t>) {
          if (x > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            errs.push_back("cannot parse '" + path + "', " + std::to_string(x) + " overflows int64");
            return;
          }
          out = std::chrono::nanoseconds(static_cast<std::int64_t>(x));
        } else if constexpr (std::is_same_v<X, double>) {
          auto d = format::DurationFromNumber(x);
          if (!d) {
            errs.push_back("error decoding '" + path + "': " + d.error().Text());
            return;
          }
          out = *d;
        } else if constexpr (std::is_same_v<X, bool>) {
          out = std::chrono::nanoseconds(x ? 1 : 0);
        } else {
          errs.push_back(Unconvertible(path, "time.Duration", v));
        }
      },
      v.data());
}

std::vector<Value> ToList(const Value& v) {
  if (v.IsList()) return std::get<Value::List>(v.data());
  if (v.IsString()) {
    std::vector<Value> out;
    const std::string& s = v.Str();
    if (s.empty()) return out;
    std::size_t start = 0;
    while (true) {
      std::size_t comma = s.find(',', start);
      out.emplace_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return out;
  }
  return {v};
}

std::string ExpectedMap(const std::string& path, const Value& v) {
  return "'" + path + "' expected a map, got '" + KindName(v) + "'";
}

std::string ExpectedValue(const std::string& path, std::string_view type) {
  return "'" + path + "' expected type '" + std::string(type) +
         "', got unconvertible type 'map[string]interface {}'";
}

Error Combine(const Errors& errs) {
  std::vector<std::string> sorted = errs;
  std::sort(sorted.begin(), sorted.end());
  std::string text = std::to_string(sorted.size()) + " error(s) decoding:\n";
  for (const std::string& e : sorted) text += "\n* " + e;
  return Error(std::move(text), ErrorKind::kInvalidArgument);
}

}  // namespace zv::commons::sysconfig::decode
