#include "accessclient/utils/serviceid/serviceid.h"

#include <re2/re2.h>

#include "accessclient/utils/ulidutils/ulid.h"
#include "platform/strings/strings.h"

namespace zv::accessclient::utils::serviceid {
namespace {

const RE2& IdPartPattern() {
  static const RE2 pattern("^[a-zA-Z0-9_-]+$");
  return pattern;
}

Error Invalid(std::string_view what, std::string_view value) {
  return Error(std::string(what) + ": '" + std::string(value) + "'", ErrorKind::kInvalidArgument);
}

}  // namespace

namespace internal {

Status validate(std::string_view service_type, std::string_view instance_id) {
  if (!RE2::FullMatch(service_type, IdPartPattern())) return Fail(Invalid("invalid service type", service_type));
  if (!RE2::FullMatch(instance_id, IdPartPattern())) {
    return Fail(Invalid("invalid service instance id", instance_id));
  }
  return Ok();
}

}  // namespace internal

Result<models::ServiceId> Parse(std::string_view text) {
  const auto at = text.find('@');
  if (at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos) {
    return Fail(Invalid("invalid service id format", text));
  }
  models::ServiceId id{std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
  if (auto st = internal::validate(id.ServiceType, id.InstanceId); !st) return Fail(st.error());
  return id;
}

Result<models::ServiceId> Generate(std::string_view service_type) {
  std::string instance = platform::strings::ToLowerAscii(ulidutils::New().String());
  models::ServiceId id{std::string(service_type), std::move(instance)};
  if (auto st = internal::validate(id.ServiceType, id.InstanceId); !st) return Fail(st.error());
  return id;
}

}  // namespace zv::accessclient::utils::serviceid
