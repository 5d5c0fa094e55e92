// Header: the fields of an HTTP message, in the order they were added.
//
// Names compare without regard to case; a name may hold several values.
// Not safe for concurrent modification; copies are independent.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::platform::http {

class Header {
 public:
  using Field = std::pair<std::string, std::string>;
  using const_iterator = std::vector<Field>::const_iterator;

  Header() = default;
  Header(std::initializer_list<Field> fields);

  // The first value of `name`, or "" when absent.
  std::string Get(std::string_view name) const;
  // The first value of `name`, or nullptr; valid until the header changes.
  const std::string* Find(std::string_view name) const;
  // Every value of `name` in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }

  // Replaces every value of `name` with `value`.
  void Set(std::string_view name, std::string_view value);
  // Adds one more value for `name`.
  void Add(std::string_view name, std::string_view value);
  // Removes every value of `name`; returns how many were removed.
  std::size_t Del(std::string_view name);
  void Clear() { fields_.clear(); }
  // Room for `n` fields without growing again.
  void Reserve(std::size_t n) { fields_.reserve(n); }

  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }
  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

// True when `name` is a valid field name (an RFC 9110 token).
bool ValidHeaderName(std::string_view name);

// The canonical form of a field name: the first letter and every letter
// after "-" in upper case, the others in lower case ("content-type" gives
// "Content-Type").
std::string CanonicalHeaderKey(std::string_view name);

// Appends "Name: value\r\n" for each field to `out`. Fields with invalid names
// are skipped and CR/LF in values become spaces, so outside text cannot add
// fields of its own.
void AppendHeaderLines(std::string& out, const Header& header);

}  // namespace zv::platform::http
