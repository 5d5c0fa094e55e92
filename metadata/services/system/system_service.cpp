#include "metadata/services/system/system_service.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "commons/supportbundle/request/request.h"
#include "commons/supportbundle/supportbundle.h"
#include "metadata/base/config_bearer.h"
#include "metadata/base/db/bearer.h"
#include "metadata/base/home.h"
#include "metadata/base/logger_bearer.h"

namespace zv::metadata::services::system {
namespace {

namespace sb = commons::supportbundle;

// The effective settings as a tree under their dotted names, secrets masked.
nlohmann::ordered_json ConfigRecordTree(const base::ConfigBearer& bearer) {
  nlohmann::ordered_json tree = nlohmann::ordered_json::object();
  for (const auto& [name, value] : base::GetConfigInfo(bearer)) {
    nlohmann::ordered_json* node = &tree;
    std::string_view rest = name;
    for (auto dot = rest.find('.'); dot != std::string_view::npos; dot = rest.find('.')) {
      node = &(*node)[std::string(rest.substr(0, dot))];
      rest.remove_prefix(dot + 1);
    }
    (*node)[std::string(rest)] = value;
  }
  tree["Database"]["Password"] = "*****";
  tree["Shared"]["NewRelic"]["LicenseKey"] = "*****";
  sb::MaskSecrets(tree);
  return tree;
}

sb::BundleParameters ToBundleParameters(const BundleParameters& p) {
  sb::BundleParameters out;
  out.Configuration = p.Configuration;
  out.System = p.System;
  out.Logs.Include = p.Logs != nullptr && p.Logs->Include;
  if (p.Logs) {
    out.Logs.StartDate = p.Logs->StartDate;
    out.Logs.EndDate = p.Logs->EndDate;
  }
  out.ThreadDump.Count = p.ThreadDump ? p.ThreadDump->Count : 0;
  out.ThreadDump.Interval = p.ThreadDump ? p.ThreadDump->Interval : 0;
  return out;
}

class systemService final : public SystemService {
 public:
  systemService(const AppContainer& container, std::shared_ptr<server::ServerBearer> bearer)
      : logger(container.Logger()->GetLogger("system_service")),
        serverBearer(std::move(bearer)),
        supportBundleLock("metadata", sb::LogTo(logger)),
        config(container.Config()),
        home(container.HomeDir()),
        databaseBearer(container.Database()) {}

  Result<Bundle> CreateBundle(const zv::Context& ctx, const BundleLayout& layout,
                              const BundleParameters& params) override {
    // Every part names a folder or file: plain names only.
    const bool plain = layout.serviceId != nullptr && sb::IsValidName(layout.bundleId) &&
                       sb::IsValidName(layout.serviceId->ServiceType) &&
                       sb::IsValidName(layout.serviceId->InstanceId) && sb::IsValidName(layout.nodeId);
    if (!plain) {
      return Fail(Error(zv::format::Sprintf("invalid support bundle id %q or node id %q", layout.bundleId,
                                            layout.nodeId),
                        ErrorKind::kInvalidArgument));
    }
    const sb::BundleLayout l{layout.bundleId, layout.serviceId->ServiceType, layout.serviceId->InstanceId,
                             layout.nodeId};
    auto cfg = config;
    auto log_dir = home->LogDirectory();
    const auto p = ToBundleParameters(params);
    return supportBundleLock.Create(ctx, home->TmpDirectory(), l, [cfg, log_dir, p] {
      return sb::BundleOptions(
          p,
          [cfg] {
            return std::vector<sb::ConfigFile>{
                sb::ConfigFile{sb::ConfigTree(ConfigRecordTree(*cfg)), "system.yaml", sb::ConfigFileType::kYaml}};
          },
          log_dir, [](std::string_view name) { return FilterMetadataLogFiles(name); });
    });
  }

  void DeleteArchiveQuietly(const zv::Context& ctx, const Bundle* bundle) override {
    if (bundle == nullptr) return;
    supportBundleLock.DeleteArchiveQuietly(ctx, *bundle);
  }

  Status Ping(const zv::Context& ctx) override { return databaseBearer->Ping(ctx); }

  util::serviceid::ServiceId ServiceId() const override { return serverBearer->GetServiceId(); }

 private:
  std::shared_ptr<commons::log::Logger> logger;
  std::shared_ptr<server::ServerBearer> serverBearer;
  sb::BundleMaker supportBundleLock;
  std::shared_ptr<base::ConfigBearer> config;
  std::shared_ptr<const base::HomeDirBearer> home;
  std::shared_ptr<base::db::DatabaseBearer> databaseBearer;
};

}  // namespace

bool FilterMetadataLogFiles(std::string_view file_name) { return file_name.starts_with("metadata"); }

std::shared_ptr<SystemService> NewSystemService(const AppContainer& container,
                                                std::shared_ptr<server::ServerBearer> server_bearer) {
  sb::SetLogger(container.Logger()->GetLogger("support_bundle"));
  return std::make_shared<systemService>(container, std::move(server_bearer));
}

}  // namespace zv::metadata::services::system
