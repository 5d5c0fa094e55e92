// Text forms and name tables of protobuf enumerations.
//
// Enumerations are open: a field may hold a number that its enumeration does
// not name. These helpers print such a number as its decimal digits instead
// of the empty text that the generated *_Name functions give. The tables are
// built once, on first use, and are read-only afterwards, so every function
// here is safe to call from any thread.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zv::api::protoutil {

template <class E>
concept ProtoEnum = google::protobuf::is_proto_enum<E>::value;

using EnumNameTable = std::map<int32_t, std::string>;
using EnumValueTable = std::map<std::string, int32_t, std::less<>>;

// The name that `type` gives `number` or, when it names none, the number's
// decimal digits ("7").
std::string EnumString(const google::protobuf::EnumDescriptor& type, int number);

// The number named exactly `name` (no case folding), or nothing.
std::optional<int32_t> EnumNumber(const google::protobuf::EnumDescriptor& type,
                                  std::string_view name);

// Number-to-name and name-to-number tables of `type`. Where two names share a
// number the first declared wins the number-to-name table.
EnumNameTable MakeEnumNameTable(const google::protobuf::EnumDescriptor& type);
EnumValueTable MakeEnumValueTable(const google::protobuf::EnumDescriptor& type);

template <ProtoEnum E>
std::string EnumString(E value) {
  return EnumString(*google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

// The tables of a generated enumeration, built on first use.
template <ProtoEnum E>
const EnumNameTable& EnumNames() {
  static const EnumNameTable table = MakeEnumNameTable(*google::protobuf::GetEnumDescriptor<E>());
  return table;
}

template <ProtoEnum E>
const EnumValueTable& EnumValues() {
  static const EnumValueTable table = MakeEnumValueTable(*google::protobuf::GetEnumDescriptor<E>());
  return table;
}

}  // namespace zv::api::protoutil
