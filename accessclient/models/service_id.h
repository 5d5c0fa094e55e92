// The id of one service instance: a service type ("zvgw", "zvmt"...), "@"
// and an instance id. Parsing and generation live in utils/serviceid.
#pragma once

#include <string>

namespace zv::accessclient::models {

// A plain value; safe to copy and share.
struct ServiceId {
  std::string ServiceType{};
  std::string InstanceId{};

  const std::string& GetServiceType() const { return ServiceType; }
  const std::string& GetInstanceId() const { return InstanceId; }
  // The text form: type, "@", instance id, nothing trimmed or changed.
  std::string GetFormatName() const { return ServiceType + "@" + InstanceId; }

  friend bool operator==(const ServiceId&, const ServiceId&) = default;
};

}  // namespace zv::accessclient::models
