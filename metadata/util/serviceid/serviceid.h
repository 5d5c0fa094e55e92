// The metadata service's own reading of service ids ("type@instance"): only
// the types that write metadata, each with its write level. Separate from
// the access client's parser, which knows other types.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace zv::metadata::util::serviceid {

class ServiceId {
 public:
  ServiceId(int service_type, std::string unique_service_id)
      : serviceType(service_type), uniqueServiceId(std::move(unique_service_id)) {}

  // The type's number (1 zvmt, 2 zvdp, 3 zvqn, 4 zvui).
  int ServiceType() const { return serviceType; }
  // True for the repository server alone: its writes make a model complete.
  bool ServiceTypeBaseModelComplete() const { return serviceType == 2; }
  // The canonical name of the type; empty for a number outside the table.
  std::string ServiceTypeString() const;
  // The write level of the type (a larger level ranks higher); 0 outside the table.
  std::int64_t ServiceTypeWriteLevel() const;
  // The canonical name, "@" and the instance id.
  std::string String() const;
  const std::string& UniqueServiceId() const { return uniqueServiceId; }

 private:
  int serviceType;
  std::string uniqueServiceId;
};

// Parses "type@instance". Fails with "can't parse empty string to service
// id", "service Id: %v is malformed" (not exactly one "@"), "unsupported
// service type: '%v'" (compared exactly) or "uniqueServiceId (the part after
// @) can't be empty".
Result<ServiceId> FromString(std::string_view text);

}  // namespace zv::metadata::util::serviceid
