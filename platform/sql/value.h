// Value: one argument or one cell of an SQL statement: NULL, a signed 64-bit
// integer, a double, text (optionally marked VARCHAR for drivers that tell
// national from single-byte character types) or bytes.
//
// Booleans are bound as 1 and 0. A Value owns its data; copies are
// independent. Not synchronised: share only read-only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace zv::platform::sql {

// Raw bytes, kept apart from text so that drivers bind them as binary.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

class Value {
 public:
  enum class Type : unsigned char { kNull, kInt, kDouble, kText, kBytes };

  Value() = default;  // NULL
  Value(std::nullptr_t) {}
  Value(bool b) : v_(std::int64_t{b ? 1 : 0}) {}
  Value(int i) : v_(std::int64_t{i}) {}
  Value(long i) : v_(std::int64_t{i}) {}
  Value(long long i) : v_(std::int64_t{i}) {}
  Value(unsigned int i) : v_(std::int64_t{i}) {}
  Value(double d) : v_(d) {}
  // A copied text is built in place and a given one moved in once: no
  // by-value parameter moved again into the variant.
  Value(const std::string& s) : v_(std::in_place_type<std::string>, s) {}
  Value(std::string&& s) : v_(std::in_place_type<std::string>, std::move(s)) {}
  // Built in place: no temporary string moved in.
  Value(std::string_view s) : v_(std::in_place_type<std::string>, s) {}
  Value(const char* s) : v_(std::in_place_type<std::string>, s) {}
  Value(Bytes b) : v_(std::move(b)) {}

  // Text that drivers bind as a single-byte VARCHAR where the database tells
  // VARCHAR from NVARCHAR (SQL Server); elsewhere plain text.
  static Value Varchar(std::string s) {
    Value v(std::move(s));
    v.varchar_ = true;
    return v;
  }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::kNull; }
  bool varchar() const { return varchar_; }

  // The stored value; call only for the matching type().
  std::int64_t int_value() const { return std::get<std::int64_t>(v_); }
  double double_value() const { return std::get<double>(v_); }
  const std::string& text() const { return std::get<std::string>(v_); }
  const std::string& bytes() const { return std::get<Bytes>(v_).data; }
  // The stored text or bytes for a reader that moves them out; call only
  // for the matching type().
  std::string& text_to_take() { return std::get<std::string>(v_); }
  std::string& bytes_to_take() { return std::get<Bytes>(v_).data; }

  // Makes this the integer `i`, as assigning Value(i) would, without a
  // temporary moved in: a reader refilling the same cell per row.
  void SetInt(std::int64_t i) {
    varchar_ = false;
    if (auto* p = std::get_if<std::int64_t>(&v_)) {
      *p = i;
    } else if (v_.index() == 0) {
      // NULL holds nothing to destroy: the variant is built afresh in place.
      std::construct_at(&v_, std::in_place_type<std::int64_t>, i);
    } else {
      v_ = i;
    }
  }

  bool operator==(const Value& o) const { return v_ == o.v_; }

 private:
  std::variant<std::monostate, std::int64_t, double, std::string, Bytes> v_;
  bool varchar_ = false;
};

}  // namespace zv::platform::sql
