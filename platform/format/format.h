// Printf-style formatting with Go's verbs, and Go's duration text.
//
// The messages of this system are written with Go verbs ("%s", "%v", "%+v",
// "%q", "%w", "%.3f"...); this formatter renders them exactly as Go's fmt
// package would, including its in-band error texts ("%!d(string=hi)",
// "%!d(MISSING)", "%!(EXTRA int=1)"). Widths and precisions count Unicode
// code points, not bytes.
//
// Supported arguments: bool; all integer types (char and char32_t print as
// a character with %v and %s); float and double; const char*, std::string,
// std::string_view; zv::Error (and pointers to it); std::optional<T>
// (nullopt prints "<nil>"); std::chrono durations (Go duration text with
// %v/%s, nanoseconds with %d); std::vector/std::span/std::array of supported
// types (std::vector<std::uint8_t> is a byte string: %s, %x, %q apply to the
// bytes); std::map/std::unordered_map (printed with keys sorted); raw and
// smart pointers (address, "<nil>" when null); enums (their number); and any
// type T with an ADL-found hook:
//
//   std::string GoFormat(const T& v, bool plus);   // %v, %s (plus: %+v)
//   std::string GoSyntax(const T& v);              // optional, for %#v
//   std::string GoTypeName(const T& v);            // optional, for %T
//
// All functions here are thread-safe; an Arg is not owned and must not
// outlive the value it refers to.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/result.h"

namespace zv::format {

class Arg;

namespace detail {

// The state of one verb being printed; opaque outside printer.cpp.
class Printer;

// Hooks for the argument adapters below.
void PrintArg(Printer& p, const Arg& arg);               // current verb/flags
void PrintText(Printer& p, std::string_view text);       // literal text
void PrintStringer(Printer& p, const std::string& text); // as a %v-able string
bool PlusFlag(const Printer& p);                         // %+v in effect
bool SharpFlag(const Printer& p);                        // %#v in effect
char32_t CurrentVerb(const Printer& p);
void AppendDemangled(std::string& out, const char* mangled);
void AppendTypeName(std::string& out, const Arg& arg);

template <class T>
concept HasGoFormat = requires(const T& v) {
  { GoFormat(v, true) } -> std::convertible_to<std::string>;
};
template <class T>
concept HasGoSyntax = requires(const T& v) {
  { GoSyntax(v) } -> std::convertible_to<std::string>;
};
template <class T>
concept HasGoTypeName = requires(const T& v) {
  { GoTypeName(v) } -> std::convertible_to<std::string>;
};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T, std::size_t N>
struct IsVector<std::array<T, N>> : std::true_type {};
template <class T, std::size_t N>
struct IsVector<std::span<T, N>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {
  static constexpr bool kUnordered = false;
};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {
  static constexpr bool kUnordered = true;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
struct IsSmartPtr : std::false_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};

}  // namespace detail

// A type-erased, non-owning reference to one argument. Built implicitly from
// any supported value (see above); simple values are copied in, everything
// else is referred to by address.
class Arg {
 public:
  enum class Kind : std::uint8_t {
    kNil,       // nullptr, nullopt, null pointers
    kBool,
    kInt,       // signed integers, enums
    kUint,      // unsigned integers
    kChar,      // char, char32_t: a character for %v and %s
    kFloat32,
    kFloat64,
    kString,
    kBytes,     // std::vector<std::uint8_t>
    kError,     // zv::Error
    kDuration,  // nanoseconds
    kPointer,   // address of an object
    kCustom,    // containers and records, printed by a callback
  };

  // Printing of a kCustom value: the callback and the type name.
  struct Ops {
    void (*print)(detail::Printer& p, const void* obj);
    void (*type_name)(std::string& out, const void* obj);
  };

  Arg(const Arg&) = default;
  Arg& operator=(const Arg&) = default;

  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Arg>)
  Arg(const T& v) {  // NOLINT: implicit by design
    Set(v);
  }

  Kind kind() const { return kind_; }
  // The Go name of the type, for %T and the in-band error texts.
  const char* builtin_type_name() const { return name_; }
  const Ops* ops() const { return ops_; }

  bool bool_value() const { return b_; }
  std::int64_t int_value() const { return i_; }
  std::uint64_t uint_value() const { return u_; }
  double float_value() const { return f_; }
  std::string_view string_value() const { return {s_, n_}; }
  const void* object() const { return p_; }
  // The error this argument refers to, or nullptr.
  const zv::Error* error() const {
    return kind_ == Kind::kError ? static_cast<const zv::Error*>(p_) : nullptr;
  }

 private:
  template <class T>
  void Set(const T& v) {
    using namespace detail;
    if constexpr (HasGoFormat<T>) {
      SetCustom(v, &kRecordOps<T>);
    } else if constexpr (std::is_same_v<T, bool>) {
      kind_ = Kind::kBool;
      b_ = v;
      name_ = "bool";
    } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
      kind_ = Kind::kNil;
    } else if constexpr (std::is_same_v<T, char> || std::is_same_v<T, char32_t>) {
      kind_ = Kind::kChar;
      i_ = std::is_same_v<T, char> ? static_cast<unsigned char>(v) : static_cast<std::int64_t>(v);
      name_ = "int32";
    } else if constexpr (std::is_integral_v<T>) {
      if constexpr (std::is_signed_v<T>) {
        kind_ = Kind::kInt;
        i_ = v;
        name_ = sizeof(T) == 1 ? "int8" : sizeof(T) == 2 ? "int16" : sizeof(T) == 4 ? "int" : "int64";
      } else {
        kind_ = Kind::kUint;
        u_ = v;
        name_ = sizeof(T) == 1 ? "uint8" : sizeof(T) == 2 ? "uint16" : sizeof(T) == 4 ? "uint" : "uint64";
      }
    } else if constexpr (std::is_enum_v<T>) {
      Set(static_cast<std::underlying_type_t<T>>(v));
    } else if constexpr (std::is_same_v<T, float>) {
      kind_ = Kind::kFloat32;
      f_ = v;
      name_ = "float32";
    } else if constexpr (std::is_floating_point_v<T>) {
      kind_ = Kind::kFloat64;
      f_ = static_cast<double>(v);
      name_ = "float64";
    } else if constexpr (std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>) {
      SetString(v, ::strnlen(v, std::extent_v<T>));
    } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
      if (v == nullptr) {
        kind_ = Kind::kNil;
      } else {
        SetString(v, std::strlen(v));
      }
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
      SetString(v.data(), v.size());
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
      SetString(v.native().data(), v.native().size());
    } else if constexpr (std::is_same_v<T, zv::Error>) {
      kind_ = Kind::kError;
      p_ = &v;
      name_ = "error";
    } else if constexpr (IsDuration<T>::value) {
      kind_ = Kind::kDuration;
      i_ = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
      name_ = "time.Duration";
    } else if constexpr (IsOptional<T>::value) {
      if (v.has_value()) {
        Set(*v);
      } else {
        kind_ = Kind::kNil;
      }
    } else if constexpr (std::is_pointer_v<T>) {
      if constexpr (std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, zv::Error>) {
        if (v == nullptr) {
          kind_ = Kind::kNil;  // a nil error
        } else {
          Set(*v);
        }
      } else {
        kind_ = Kind::kPointer;
        p_ = const_cast<const void*>(static_cast<const volatile void*>(v));
        name_ = "pointer";
      }
    } else if constexpr (IsSmartPtr<T>::value) {
      Set(v.get());
    } else if constexpr (IsVector<T>::value && std::is_same_v<std::remove_cv_t<typename T::value_type>, std::uint8_t>) {
      kind_ = Kind::kBytes;
      s_ = reinterpret_cast<const char*>(v.data());
      n_ = v.size();
      name_ = "[]uint8";
    } else if constexpr (IsVector<T>::value) {
      SetCustom(v, &kVectorOps<T>);
    } else if constexpr (IsMap<T>::value) {
      SetCustom(v, &kMapOps<T>);
    } else {
      static_assert(sizeof(T) == 0,
                    "zv::format: unsupported argument type; give it a GoFormat(const T&, bool) overload");
    }
  }

  void SetString(const char* p, std::size_t n) {
    kind_ = Kind::kString;
    s_ = p;
    n_ = n;
    name_ = "string";
  }

  template <class T>
  void SetCustom(const T& v, const Ops* ops) {
    kind_ = Kind::kCustom;
    p_ = &v;
    ops_ = ops;
  }

  template <class T>
  static void AppendNameOf(std::string& out, const T& v) {
    if constexpr (detail::HasGoTypeName<T>) {
      out += GoTypeName(v);
    } else if constexpr (detail::HasGoFormat<T>) {
      detail::AppendDemangled(out, typeid(T).name());
    } else {
      detail::AppendTypeName(out, Arg(v));
    }
  }

  template <class T>
  static void AppendElemName(std::string& out) {
    if constexpr (std::is_same_v<T, zv::Error>) {
      out += "error";
    } else if constexpr (std::is_default_constructible_v<T>) {
      AppendNameOf(out, T{});
    } else {
      detail::AppendDemangled(out, typeid(T).name());
    }
  }

  template <class T>
  static constexpr Ops kRecordOps = {
      [](detail::Printer& p, const void* obj) {
        const T& v = *static_cast<const T*>(obj);
        if constexpr (std::is_enum_v<T>) {
          // An enum with a text form is still a number for the numeric verbs.
          const char32_t verb = detail::CurrentVerb(p);
          if (verb != 'v' && verb != 's' && verb != 'q' && verb != 'x' && verb != 'X') {
            detail::PrintArg(p, Arg(static_cast<std::underlying_type_t<T>>(v)));
            return;
          }
        }
        if (detail::SharpFlag(p)) {
          if constexpr (detail::HasGoSyntax<T>) {
            detail::PrintText(p, GoSyntax(v));
          } else {
            detail::PrintText(p, GoFormat(v, false));
          }
          return;
        }
        detail::PrintStringer(p, GoFormat(v, detail::PlusFlag(p)));
      },
      [](std::string& out, const void* obj) { AppendNameOf(out, *static_cast<const T*>(obj)); },
  };

  template <class T>
  static constexpr Ops kVectorOps = {
      [](detail::Printer& p, const void* obj) {
        const T& v = *static_cast<const T*>(obj);
        if constexpr (std::is_enum_v<T>) {
          // An enum with a text form is still a number for the numeric verbs.
          const char32_t verb = detail::CurrentVerb(p);
          if (verb != 'v' && verb != 's' && verb != 'q' && verb != 'x' && verb != 'X') {
            detail::PrintArg(p, Arg(static_cast<std::underlying_type_t<T>>(v)));
            return;
          }
        }
        if (detail::SharpFlag(p)) {
          std::string name;
          AppendNameOf(name, v);
          detail::PrintText(p, name);
          detail::PrintText(p, "{");
        } else {
          detail::PrintText(p, "[");
        }
        bool first = true;
        for (const auto& e : v) {
          if (!first) detail::PrintText(p, detail::SharpFlag(p) ? ", " : " ");
          first = false;
          // The cast turns proxies such as std::vector<bool>'s into values.
          detail::PrintArg(p, Arg(static_cast<const typename T::value_type&>(e)));
        }
        detail::PrintText(p, detail::SharpFlag(p) ? "}" : "]");
      },
      [](std::string& out, const void*) {
        out += "[]";
        AppendElemName<std::remove_cv_t<typename T::value_type>>(out);
      },
  };

  template <class T>
  static constexpr Ops kMapOps = {
      [](detail::Printer& p, const void* obj) {
        const T& m = *static_cast<const T*>(obj);
        const bool sharp = detail::SharpFlag(p);
        if (sharp) {
          std::string name;
          AppendNameOf(name, m);
          detail::PrintText(p, name);
          detail::PrintText(p, "{");
        } else {
          detail::PrintText(p, "map[");
        }
        auto print_entry = [&](const auto& kv, bool first) {
          if (!first) detail::PrintText(p, sharp ? ", " : " ");
          detail::PrintArg(p, Arg(kv.first));
          detail::PrintText(p, ":");
          detail::PrintArg(p, Arg(kv.second));
        };
        if constexpr (detail::IsMap<T>::kUnordered) {
          // Go prints maps with sorted keys.
          std::vector<const typename T::value_type*> entries;
          entries.reserve(m.size());
          for (const auto& kv : m) entries.push_back(&kv);
          std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
          bool first = true;
          for (auto* kv : entries) {
            print_entry(*kv, first);
            first = false;
          }
        } else {
          bool first = true;
          for (const auto& kv : m) {
            print_entry(kv, first);
            first = false;
          }
        }
        detail::PrintText(p, sharp ? "}" : "]");
      },
      [](std::string& out, const void*) {
        out += "map[";
        AppendElemName<std::remove_cv_t<typename T::key_type>>(out);
        out += "]";
        AppendElemName<std::remove_cv_t<typename T::mapped_type>>(out);
      },
  };

  union {
    bool b_;
    std::int64_t i_;
    std::uint64_t u_;
    double f_;
    const char* s_;
    const void* p_ = nullptr;
  };
  std::size_t n_ = 0;
  const char* name_ = nullptr;
  const Ops* ops_ = nullptr;
  Kind kind_ = Kind::kNil;
};

using Args = std::span<const Arg>;

// Appends `fmt` rendered with `args` to `out`; the hot path of the logger.
void Vappendf(std::string& out, std::string_view fmt, Args args);

// Returns `fmt` rendered with `args`.
std::string Vsprintf(std::string_view fmt, Args args);

// Returns `fmt` rendered with `args`, as Go's fmt.Sprintf. "%w" of an error
// prints its text as "%v" does.
template <class... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return Vsprintf(fmt, {});
  } else {
    const Arg list[] = {Arg(args)...};
    return Vsprintf(fmt, Args(list, sizeof...(A)));
  }
}

// Go's time.Duration.String: "0s", "1.5s", "2m0s", "1h30m0s", "1.5µs", "-1m0s".
std::string Duration(std::chrono::nanoseconds d);
void AppendDuration(std::string& out, std::chrono::nanoseconds d);

// Go's time.ParseDuration: a possibly signed sequence of decimal numbers,
// each with an optional fraction and a unit (ns, us, µs, μs, ms, s, m, h),
// e.g. "300ms", "-1.5h", "2h45m"; "0" alone needs no unit. Errors read
// `time: invalid duration "x"`, `time: missing unit in duration "1"` and
// `time: unknown unit "d" in duration "1d"` (kind kInvalidArgument).
zv::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Weakly typed duration, as configuration decoding fills a duration field:
// a text is parsed as ParseDuration does (an empty text is an error), a
// number counts nanoseconds (a fraction is dropped; NaN or out of range is an
// error).
zv::Result<std::chrono::nanoseconds> DurationFromText(std::string_view text);
zv::Result<std::chrono::nanoseconds> DurationFromNumber(double nanoseconds);
std::chrono::nanoseconds DurationFromNumber(std::int64_t nanoseconds);

// Go's strconv.FormatFloat: fmt is one of 'e' 'E' 'f' 'g' 'G' 'b' 'x' 'X';
// prec -1 asks for the fewest digits that read back as the same value; bits
// is 32 or 64. FormatFloat(v, 'f', -1) is a number's text without exponent.
std::string FormatFloat(double v, char fmt, int prec, int bits = 64);

// Go's strconv.Quote: `"` + text with Go escapes + `"`; invalid UTF-8 bytes
// become \xNN. With ascii_only, every non-ASCII rune is escaped too.
std::string Quote(std::string_view text, bool ascii_only = false);

namespace detail {
zv::Error Errorf(std::string_view fmt, Args args);
}  // namespace detail

}  // namespace zv::format

namespace zv {

// An Error whose text is `fmt` rendered as zv::format::Sprintf does. The
// first Error argument consumed by a "%w" becomes the Cause, and the new
// error takes its Kind, so Is(kind), Is(sentinel) and As<T>() see through.
template <class... A>
zv::Error Errorf(std::string_view fmt, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return format::detail::Errorf(fmt, {});
  } else {
    const format::Arg list[] = {format::Arg(args)...};
    return format::detail::Errorf(fmt, format::Args(list, sizeof...(A)));
  }
}

}  // namespace zv
