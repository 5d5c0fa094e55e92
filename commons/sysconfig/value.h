// Configuration values: null, a boolean, an integer, a floating-point number,
// a text, or a list of such scalars; and the answer of a lookup with the
// source that gave it.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/core/result.h"

namespace zv::commons::sysconfig {

// One configuration value. A plain value type; copies are independent.
class Value {
 public:
  using List = std::vector<Value>;
  using Data = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, List>;

  Value() : data_(nullptr) {}
  Value(std::nullptr_t) : data_(nullptr) {}  // NOLINT: implicit like the literals below
  Value(bool b) : data_(b) {}                // NOLINT
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I i) {  // NOLINT
    if constexpr (std::is_signed_v<I>) {
      data_ = static_cast<std::int64_t>(i);
    } else {
      data_ = static_cast<std::uint64_t>(i);
    }
  }
  // A 32-bit float keeps its own shortest text form ("0.1", not "0.10000000149011612").
  Value(float f) : data_(static_cast<double>(f)), float32_(true) {}  // NOLINT
  Value(double d) : data_(d) {}                                      // NOLINT
  Value(std::string s) : data_(std::move(s)) {}                      // NOLINT
  Value(const char* s) : data_(std::string(s)) {}                    // NOLINT
  Value(std::string_view s) : data_(std::string(s)) {}               // NOLINT
  Value(List l) : data_(std::move(l)) {}                             // NOLINT

  const Data& data() const { return data_; }
  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(data_); }
  bool IsString() const { return std::holds_alternative<std::string>(data_); }
  bool IsList() const { return std::holds_alternative<List>(data_); }
  bool IsFloat32() const { return float32_; }
  // The text of a text value; empty for other kinds.
  const std::string& Str() const;

  friend bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

 private:
  Data data_;
  bool float32_ = false;
};

// The text form used by the holder's getters: texts as they are, booleans
// "true"/"false", integers in decimal, numbers in their shortest form
// (2.0 gives "2", 1000000.0 gives "1e+06"), lists joined with ",".
// A null value has no text form: the caller reports it.
std::string ValueText(const Value& v);

// The form "%v" prints: lists as "[a b c]", null as "<nil>".
std::string ValueDisplay(const Value& v);

// A kind name for messages ("string", "int", "bool", "float64", "[]interface {}", "nil").
std::string ValueTypeName(const Value& v);

// Which source answered a lookup.
using ConfigSource = std::string;
inline constexpr std::string_view kSourceEnvironment = "Environment Variable";
inline constexpr std::string_view kSourceFile = "File";
inline constexpr std::string_view kSourceDefault = "Default Value";
inline constexpr std::string_view kSourceCustom = "Applicative Resolution";
inline constexpr std::string_view kSourceNone = "None";

// The answer of a lookup: the value, its source, and where in that source it
// was found (or why it was not).
struct ConfigValue {
  Value value;
  ConfigSource source = std::string(kSourceNone);
  std::string source_details;
};

// Every resolved key with its answer.
using ResolveReport = std::map<std::string, ConfigValue>;

}  // namespace zv::commons::sysconfig
