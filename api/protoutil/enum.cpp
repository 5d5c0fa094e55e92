#include "api/protoutil/enum.h"

namespace zv::api::protoutil {

std::string EnumString(const google::protobuf::EnumDescriptor& type, int number) {
  if (const auto* value = type.FindValueByNumber(number)) return value->name();
  return std::to_string(number);
}

std::optional<int32_t> EnumNumber(const google::protobuf::EnumDescriptor& type,
                                  std::string_view name) {
  if (const auto* value = type.FindValueByName(std::string(name))) return value->number();
  return std::nullopt;
}

EnumNameTable MakeEnumNameTable(const google::protobuf::EnumDescriptor& type) {
  EnumNameTable table;
  for (int i = 0; i < type.value_count(); ++i) {
    table.emplace(type.value(i)->number(), type.value(i)->name());
  }
  return table;
}

EnumValueTable MakeEnumValueTable(const google::protobuf::EnumDescriptor& type) {
  EnumValueTable table;
  for (int i = 0; i < type.value_count(); ++i) {
    table.emplace(type.value(i)->name(), type.value(i)->number());
  }
  return table;
}

}  // namespace zv::api::protoutil
