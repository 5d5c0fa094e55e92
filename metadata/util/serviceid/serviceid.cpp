#include "metadata/util/serviceid/serviceid.h"

#include "platform/format/format.h"

namespace zv::metadata::util::serviceid {
namespace {

struct TypeInfo {
  int number;
  std::string_view name;
  std::int64_t write_level;
};

constexpr TypeInfo kTypes[] = {{1, "zvmt", 100}, {2, "zvdp", 200}, {3, "zvqn", 300}, {4, "zvui", 0}};

// Accepted names, the legacy one included.
constexpr std::pair<std::string_view, int> kNames[] = {
    {"zvmt", 1}, {"zvdp", 2}, {"zv-depotrix", 2}, {"zvqn", 3}, {"zvui", 4}};

const TypeInfo* Info(int number) {
  for (const auto& t : kTypes) {
    if (t.number == number) return &t;
  }
  return nullptr;
}

}  // namespace

std::string ServiceId::ServiceTypeString() const {
  const TypeInfo* t = Info(serviceType);
  return t == nullptr ? std::string() : std::string(t->name);
}

std::int64_t ServiceId::ServiceTypeWriteLevel() const {
  const TypeInfo* t = Info(serviceType);
  return t == nullptr ? 0 : t->write_level;
}

std::string ServiceId::String() const { return ServiceTypeString() + "@" + uniqueServiceId; }

Result<ServiceId> FromString(std::string_view text) {
  if (text.empty()) return Fail(Error("can't parse empty string to service id"));
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos) {
    return Fail(zv::Errorf("service Id: %v is malformed", std::string(text)));
  }
  const std::string_view type = text.substr(0, at);
  const std::string_view instance = text.substr(at + 1);
  int number = 0;
  for (const auto& [name, n] : kNames) {
    if (name == type) number = n;
  }
  if (number == 0) return Fail(zv::Errorf("unsupported service type: '%v'", std::string(type)));
  if (instance.empty()) return Fail(Error("uniqueServiceId (the part after @) can't be empty"));
  return ServiceId(number, std::string(instance));
}

}  // namespace zv::metadata::util::serviceid
