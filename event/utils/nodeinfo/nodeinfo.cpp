#include "event/utils/nodeinfo/nodeinfo.h"

#include "accessclient/utils/serviceid/serviceid.h"
#include "commons/utils/panicutil/panicutil.h"
#include "event/utils/version/version.h"

namespace zv::event::utils::nodeinfo {
namespace {

class nodeInfo final : public Holder {
 public:
  nodeInfo(ServiceId id, std::string node_id) : service_id_(std::move(id)), node_id_(std::move(node_id)) {}

  const std::string& NodeId() const override { return node_id_; }
  const ServiceId& GetServiceId() const override { return service_id_; }

  std::optional<TcpAddress> GetListenAddress(const Server& server) const override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = addresses_.find(server);
    if (it == addresses_.end()) return std::nullopt;
    return it->second;
  }

  void SetActualListenAddress(const Server& server, TcpAddress address) override {
    std::lock_guard<std::mutex> g(mu_);
    addresses_[server] = std::move(address);
  }

 private:
  const ServiceId service_id_;
  const std::string node_id_;
  mutable std::mutex mu_;
  std::map<Server, TcpAddress> addresses_;  // guarded by mu_
};

}  // namespace

std::string TcpAddress::String() const {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

HolderPtr NewHolder(ServiceId service_id, std::string node_id) {
  return std::make_shared<nodeInfo>(std::move(service_id), std::move(node_id));
}

zv::Result<ServiceId> ConvertToEventServiceId(std::string_view access_id) {
  auto parsed = accessclient::utils::serviceid::Parse(access_id);
  if (!parsed) return zv::Fail(parsed.error());
  return ServiceId{std::string(version::kServiceType), parsed->InstanceId};
}

ServiceId convertToEventServiceIdOrPanic(std::string_view access_id) {
  auto id = ConvertToEventServiceId(access_id);
  commons::utils::panicutil::DoOrPanicWithMessage("", [&]() -> zv::Status {
    if (!id) return zv::Fail(id.error());
    return zv::Ok();
  });
  return *id;
}

}  // namespace zv::event::utils::nodeinfo
