// Values that resolvers return and receive: null, booleans, integers,
// floats, texts, lists, records (ordered name/value members) and objects of
// the caller's own classes.
//
// A Value is immutable once built and cheap to copy (lists, records and
// objects are shared); safe to share between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace zv::platform::graphql {

class Value;
class Record;
using List = std::vector<Value>;

// Base of the caller's own parent objects. A field without a resolver of its
// own reads `Member(field name)` of its parent.
class Object {
 public:
  virtual ~Object() = default;
  // The member named `name`, or nullopt when the object has none.
  virtual std::optional<Value> Member(std::string_view name) const;
};

class Value {
 public:
  enum class Kind : unsigned char { kNull, kBool, kInt, kFloat, kString, kList, kRecord, kObject };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i) : v_(i) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(List l) : v_(std::make_shared<const List>(std::move(l))) {}
  Value(Record r);
  Value(std::shared_ptr<const List> l) : v_(std::move(l)) {}
  Value(std::shared_ptr<const Record> r) : v_(std::move(r)) {}
  Value(std::shared_ptr<const Object> o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return v_.index() == 0; }
  bool AsBool() const { return std::get<bool>(v_); }
  std::int64_t AsInt() const { return std::get<std::int64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const List& AsList() const { return *std::get<std::shared_ptr<const List>>(v_); }
  const Record& AsRecord() const { return *std::get<std::shared_ptr<const Record>>(v_); }
  const std::shared_ptr<const Object>& AsObject() const { return std::get<std::shared_ptr<const Object>>(v_); }
  // The object as the caller's class T, or nullptr when it is something else.
  template <class T>
  const T* As() const {
    if (kind() != Kind::kObject) return nullptr;
    return dynamic_cast<const T*>(AsObject().get());
  }

  // A JSON rendering (objects render as null), for defaults and tests.
  nlohmann::ordered_json ToJson() const;
  // The value of a JSON document: objects become records.
  static Value FromJson(const nlohmann::json& j);

  bool operator==(const Value& other) const;

 private:
  std::variant<std::monostate, bool, std::int64_t, double, std::string, std::shared_ptr<const List>,
               std::shared_ptr<const Record>, std::shared_ptr<const Object>>
      v_;
};

// Members by name, in insertion order.
class Record {
 public:
  Record() = default;
  Record(std::initializer_list<std::pair<std::string, Value>> members) : members_(members) {}

  // Adds or replaces a member.
  Record& Set(std::string name, Value v);
  // The member, or nullptr.
  const Value* Find(std::string_view name) const;
  // The same, looking first at position *hint and leaving there the
  // position where the member was found.
  const Value* Find(std::string_view name, std::size_t* hint) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  // The member, or null when absent.
  Value Get(std::string_view name) const;
  const std::vector<std::pair<std::string, Value>>& members() const { return members_; }
  std::size_t size() const { return members_.size(); }

 private:
  std::vector<std::pair<std::string, Value>> members_;
};

inline Value::Value(Record r) : v_(std::make_shared<const Record>(std::move(r))) {}

}  // namespace zv::platform::graphql
