// One service instance registered on this node (LocalService), its unique
// name, its health counter, the map of all of them and the one-shot done
// signal of the router's long-running parts.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/access/serviceregistry/serviceregistry.h"
#include "api/router/registry/registry.h"
#include "platform/context/context.h"
#include "platform/core/error.h"
#include "router/utils/configmodel/config.h"

namespace zv::router::dao::model {

using RegisterServiceRequest = ::zv::api::router::registry::RegisterServiceRequest;
using ServiceInfo = ::zv::api::access::serviceregistry::ServiceInfo;
using ServiceState = ::zv::api::access::serviceregistry::ServiceState;

// The service id, "-" and the node id, every character other than ASCII
// letters, digits, "-" and "_" replaced by "_" (zvmt@abc on node.1 gives
// zvmt_abc-node_1). Not injective: callers that must keep services apart
// check for a clash themselves.
std::string ServiceNodeUniqueName(std::string_view service_id, std::string_view node_id);

// Consecutive health-check results of one service. Updated by one task at a
// time; read from any thread.
class HealthCounter {
 public:
  // HEALTHY counts a healthy result and clears the error; any other state
  // counts an unhealthy one and keeps `err` (which may be absent).
  void CountState(ServiceState state, std::optional<zv::Error> err);
  std::int64_t HealthyCount() const { return healthy_.load(); }
  std::int64_t UnhealthyCount() const { return unhealthy_.load(); }
  std::optional<zv::Error> LastError() const;

 private:
  std::atomic<std::int64_t> healthy_{0};
  std::atomic<std::int64_t> unhealthy_{0};
  mutable std::mutex mu_;
  std::optional<zv::Error> last_error_;
};

// A registered service instance. Shared by reference between the map, the
// health checks, the heartbeat and the route writer: the registration, the
// unique name and the host name are fixed once the service is shared; the
// state and the counter may change from any thread.
class LocalService {
 public:
  // NewLocalService: state unspecified, host "localhost", a fresh counter.
  explicit LocalService(RegisterServiceRequest registration);

  const RegisterServiceRequest& Registration() const { return registration_; }
  const std::string& GetServiceId() const { return registration_.service_id(); }
  const std::string& GetNodeId() const { return registration_.node_id(); }
  const google::protobuf::RepeatedPtrField<::zv::api::router::registry::LocalEndpoint>& GetEndpoints() const {
    return registration_.endpoints();
  }
  const ::zv::api::router::registry::HealthCheckEndpoint& GetHealthCheckEndpoint() const {
    return registration_.health_check_endpoint();
  }

  const std::string& UniqueName() const { return unique_name_; }
  ServiceState State() const { return state_.load(); }
  void SetState(ServiceState state) { state_.store(state); }
  // Sets `desired` only while the state is still `expected` (a probe result
  // must not undo a SHUTTING_DOWN set meanwhile); true when it was set.
  bool CompareAndSetState(ServiceState expected, ServiceState desired) {
    return state_.compare_exchange_strong(expected, desired);
  }
  const std::string& HostName() const { return host_name_; }
  // Only before the service is shared (the development host adjustment).
  void SetHostName(std::string host) { host_name_ = std::move(host); }
  HealthCounter& GetHealthCounter() { return *health_counter_; }
  const HealthCounter& GetHealthCounter() const { return *health_counter_; }

  // The heartbeat record: one endpoint at the node's advertised port with
  // every match pattern in registration order; LastHeartbeat stays 0.
  ServiceInfo ToServiceInfo(const utils::configmodel::Config& config, const std::string& router_id, bool secure) const;

 private:
  RegisterServiceRequest registration_;
  std::string unique_name_;
  std::atomic<ServiceState> state_;
  std::string host_name_ = "localhost";
  std::unique_ptr<HealthCounter> health_counter_;
};

using LocalServicePtr = std::shared_ptr<LocalService>;

inline LocalServicePtr NewLocalService(RegisterServiceRequest registration) {
  return std::make_shared<LocalService>(std::move(registration));
}

// Prints as the registration's compact text form ("%v" in log lines).
std::string GoFormat(const LocalService& service, bool plus);

using LocalServiceMap = std::map<std::string, LocalServicePtr>;

// The map of local services by unique name behind a read-write lock.
class SafeLocalServiceMap {
 public:
  SafeLocalServiceMap() = default;
  explicit SafeLocalServiceMap(const LocalServiceMap& initial) : m_(initial) {}

  std::size_t Len() const;
  LocalServicePtr Get(const std::string& unique_name) const;  // null when absent
  void Put(std::initializer_list<LocalServicePtr> services);
  void Put(const std::vector<LocalServicePtr>& services);
  void Delete(std::initializer_list<std::string> unique_names);
  // Removes the entry of `service`'s unique name only while it is `service`
  // itself (not a later registration under the same name); whether it did.
  bool DeleteIfSame(const LocalServicePtr& service);
  // The entries as they are now; the services themselves stay shared.
  LocalServiceMap CopyCurrent() const;
  // Calls `fn` under the read lock: it must not use this map.
  void ForEach(const std::function<void(const LocalServicePtr&)>& fn) const;

 private:
  mutable std::shared_mutex lock_;
  LocalServiceMap m_;
};

// The done signal of a long-running part: open at creation, closed once.
class DoneChannelHolder {
 public:
  DoneChannelHolder();
  // Completes (Done(), Wait()) once CloseDoneChannel was called.
  const zv::Context& Done() const { return done_; }
  // Closes the signal the first time; later calls do nothing.
  void CloseDoneChannel();

 private:
  zv::Context done_;
  std::function<void()> close_;
  std::once_flag once_;
};

}  // namespace zv::router::dao::model
