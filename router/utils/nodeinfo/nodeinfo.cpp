#include "router/utils/nodeinfo/nodeinfo.h"

#include <cstdlib>

#include "accessclient/utils/serviceid/serviceid.h"
#include "platform/format/format.h"
#include "platform/strings/strings.h"
#include "router/utils/fileutils/fileutils.h"
#include "router/utils/log/log.h"

namespace zv::router::utils::nodeinfo {
namespace {

using utils::log::Level;
using utils::log::logf;

class NodeInfo final : public Holder {
 public:
  NodeInfo(ServiceId id, std::string node) : service_id_(std::move(id)), node_id_(std::move(node)) {}
  const std::string& NodeId() const override { return node_id_; }
  const ServiceId& GetServiceId() const override { return service_id_; }

 private:
  ServiceId service_id_;
  std::string node_id_;
};

}  // namespace

zv::Result<ServiceId> ParseServiceId(std::string_view text) { return accessclient::utils::serviceid::Parse(text); }

zv::Result<ServiceId> GenerateServiceId(std::string_view type) {
  return accessclient::utils::serviceid::Generate(type);
}

HolderPtr NewHolder(ServiceId service_id, std::string node_id) {
  return std::make_shared<NodeInfo>(std::move(service_id), std::move(node_id));
}

zv::Result<ServiceId> GetOrGenerateServiceId(const zv::Context& ctx, const std::string& path) {
  logf(ctx, Level::kDebug, "Getting service id from env '%s'", kServiceIdEnv);
  const char* env = std::getenv(std::string(kServiceIdEnv).c_str());
  std::string value = env != nullptr ? env : "";
  if (value.empty()) {
    logf(ctx, Level::kDebug, "Service id not provided by env, reading from file '%s'", path);
    auto content = utils::fileutils::ReadOptionalFile(ctx, path);
    if (!content) return std::unexpected(zv::Errorf("failed reading from file: '%s': %w", path, content.error()));
    value = std::string(platform::strings::TrimSpace(*content));
  }
  if (value.empty()) {
    logf(ctx, Level::kDebug, "Service id not provided by file, generating new service id");
    auto generated = GenerateServiceId(kRouterServiceType);
    if (!generated) return std::unexpected(zv::Errorf("failed writing to file: '%s': %w", path, generated.error()));
    value = generated->GetFormatName();
    if (auto st = utils::fileutils::AtomicWriteFile(ctx, path, value, 0600); !st) {
      return std::unexpected(zv::Errorf("failed writing to file: '%s': %w", path, st.error()));
    }
  }
  auto id = ParseServiceId(value);
  if (!id) return std::unexpected(id.error());
  if (id->ServiceType != kRouterServiceType) {
    return std::unexpected(zv::Errorf("provided service id has wrong service type: %s", id->ServiceType));
  }
  logf(ctx, Level::kDebug, "Service id set to: %s", id->GetFormatName());
  return id;
}

}  // namespace zv::router::utils::nodeinfo
