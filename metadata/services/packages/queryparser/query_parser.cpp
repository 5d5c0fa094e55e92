#include "metadata/services/packages/queryparser/query_parser.h"

#include <cstdint>
#include <limits>
#include <map>

namespace zv::metadata::services::packages::queryparser {
namespace {

using metadata::common::queries::FieldCriteria;
using metadata::common::queries::PackageComponent;
using metadata::common::queries::ToPackageComponent;
using metadata::common::queries::ToVersionComponent;
using metadata::common::queries::VersionComponent;

constexpr const char* kOr = "$or";
constexpr const char* kChecksumFields[] = {"md5", "sha1", "sha256"};

Error Refused(const std::string& text) { return Error("bad argument, " + text, ErrorKind::kInvalidArgument); }

// True when the group holds exactly the checksum conditions on `files`.
template <class Component>
bool IsChecksumGroup(const std::map<Component, FieldCriteria>& group, Component files) {
  if (group.size() != 1 || group.begin()->first != files) return false;
  const auto& fields = group.begin()->second;
  if (fields.size() != std::size(kChecksumFields)) return false;
  for (const char* name : kChecksumFields) {
    if (!fields.contains(name)) return false;
  }
  return true;
}

// The field takes `value`, beside any value it already has: both stay, as
// alternatives.
void AddValue(FieldCriteria& fields, const std::string& field, const Operand& value) {
  auto it = fields.find(field);
  if (it == fields.end()) {
    fields.emplace(field, value);
    return;
  }
  Operand::List items;
  if (it->second.kind() == Operand::Kind::kAlternatives) {
    // A list only this query holds grows in place (linear in the number of
    // alternatives); one a clone shares is copied first.
    if (it->second.list().use_count() == 1) {
      it->second.list()->push_back(value);
      return;
    }
    items = *it->second.list();
  } else {
    items.push_back(it->second);
  }
  items.push_back(value);
  it->second = Operand::Alternatives(std::move(items));
}

template <class Part, class Component>
Status AddCriterion(const std::string& op, const std::string& component_name, const std::string& field,
                    const Operand& value, std::optional<Part>& query, Component component, Component files) {
  if (!query) query.emplace();
  auto& part = *query;
  const bool checksum = field == "checksum" || component_name == "checksum";
  if (checksum) {
    auto group = part.find(kOr);
    if (group != part.end() && !group->second.empty()) {
      return Fail(Refused(IsChecksumGroup(group->second, files)
                              ? "only one checksum can be searched for at a time"
                              : "a checksum cannot be searched for beside other \"$or\" conditions"));
    }
    auto& fields = part[kOr][files];
    for (const char* name : kChecksumFields) fields[name] = value;
    return Ok();
  }
  if (op == kOr) {
    auto group = part.find(kOr);
    if (group != part.end() && IsChecksumGroup(group->second, files)) {
      return Fail(Refused("a checksum cannot be searched for beside other \"$or\" conditions"));
    }
  }
  AddValue(part[op][component], field, value);
  return Ok();
}

}  // namespace

Result<Operand> OperandFromJson(const model::common::Json& value, int max_depth) {
  using Json = model::common::Json;
  if (max_depth < 0) return Fail(Refused("search criteria nested too deeply"));
  switch (value.type()) {
    case Json::value_t::null: return Operand();
    case Json::value_t::boolean: return Operand(value.get<bool>());
    case Json::value_t::number_integer: return Operand(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Fail(Refused("search value out of range"));
      }
      return Operand(static_cast<std::int64_t>(u));
    }
    case Json::value_t::number_float: return Operand(value.get<double>());
    case Json::value_t::string: return Operand(value.get<std::string>());
    case Json::value_t::array: {
      Operand::List items;
      items.reserve(value.size());
      for (const auto& e : value) {
        auto item = OperandFromJson(e, max_depth - 1);
        if (!item) return item;
        items.push_back(std::move(*item));
      }
      return Operand::ListOf(std::move(items));
    }
    case Json::value_t::object: {
      Operand::Map entries;
      for (const auto& [k, v] : value.items()) {
        auto item = OperandFromJson(v, max_depth - 1);
        if (!item) return item;
        entries[k] = std::move(*item);
      }
      return Operand::MapOf(std::move(entries));
    }
    default: return Fail(Refused("unsupported search value"));
  }
}

std::pair<std::string, std::string> splitKey(std::string_view key, std::string_view default_component) {
  const auto dot = key.rfind('.');
  if (dot == std::string_view::npos) return {std::string(default_component), std::string(key)};
  return {std::string(key.substr(0, dot)), std::string(key.substr(dot + 1))};
}

Status ParsePackageCriterion(const std::string& op, const std::string& key, const Operand& value,
                             PackageQuery& query) {
  auto [component, field] = splitKey(key, "package");
  if (component == "package" && field == "description") field = "trimmed_description";
  return AddCriterion(op, component, field, value, query.Query, ToPackageComponent(component),
                      ToPackageComponent("version.files"));
}

Status ParseVersionCriterion(const std::string& op, const std::string& key, const Operand& value,
                             VersionQuery& query) {
  auto [component, field] = splitKey(key, "version");
  return AddCriterion(op, component, field, value, query.Query, ToVersionComponent(component),
                      ToVersionComponent("files"));
}

}  // namespace zv::metadata::services::packages::queryparser
