#include "router/service/routes/handler.h"

#include <filesystem>

#include "platform/format/format.h"
#include "router/service/routes/routefiles.h"
#include "router/utils/fileutils/fileutils.h"
#include "router/utils/log/log.h"
#include "router/utils/osutil/osutil.h"

namespace zv::router::service::routes {

namespace fs = std::filesystem;
namespace log = ::zv::router::utils::log;
namespace fileutils = ::zv::router::utils::fileutils;
namespace osutil = ::zv::router::utils::osutil;
namespace model = ::zv::router::dao::model;

namespace {

std::string Join(const std::string& dir, std::string_view name) { return (fs::path(dir) / name).string(); }

bool FileExists(const std::string& path) {
  std::error_code ec;
  // Anything but "does not exist" counts as present, so a failed stat never
  // hides a file that must be removed.
  return fs::exists(path, ec) || (ec && ec != std::errc::no_such_file_or_directory);
}

class handler : public Handler {
 public:
  handler(const utils::configmodel::Config& config, const utils::home::AppHomePtr& home)
      : markerFilePath_(Join(home->RoutesDir(), kMarkerFile)),
        serverRoutesDir_(home->ServerRoutesDir()),
        localRoutesDir_(home->LocalRoutesDir()),
        externalRoutesDir_(home->ExternalRoutesDir()),
        grpcPort_(config.Router.Entrypoints.GrpcPort),
        gantryApiPort_(config.Router.Entrypoints.GantryApiPort) {}

  zv::Status AddLocalServiceRoute(const zv::Context& ctx, const model::LocalService& service) override {
    auto content = LocalRouteFile(service);
    if (!content) return zv::Fail(content.error());
    const std::string path = routingFilePath(service.UniqueName());
    log::logf(ctx, log::Level::kDebug, "Creating routing file for service '%s' at: %s", service.UniqueName(), path);
    if (auto st = fileutils::AtomicWriteFile(ctx, path, *content); !st) return st;
    touchMarkerFile(ctx);
    return zv::Ok();
  }

  zv::Status ClearAllRoutes(const zv::Context& ctx) override {
    for (const std::string* dir : {&serverRoutesDir_, &localRoutesDir_, &externalRoutesDir_}) {
      log::logf(ctx, log::Level::kDebug, "Clearing routing dir contents: %s", *dir);
      if (auto st = osutil::RemoveDirContents(*dir); !st) return st;
    }
    return zv::Ok();
  }

  zv::Status CreateServerRoutes(const zv::Context& ctx) override {
    const std::string path = Join(serverRoutesDir_, kRouterRoutesFile);
    log::logf(ctx, log::Level::kDebug, "Creating router routing file at: %s", path);
    if (auto st = fileutils::AtomicWriteFile(ctx, path, RouterRoutesFile(grpcPort_, gantryApiPort_)); !st) return st;
    touchMarkerFile(ctx);
    return zv::Ok();
  }

  zv::Status CreateUnhealthyNodeRoute(const zv::Context& ctx) override {
    const std::string path = Join(serverRoutesDir_, kUnhealthyNodeRouteFile);
    if (FileExists(path)) {
      log::logf(ctx, log::Level::kDebug, "Skipping unhealthy node routing file write: already exists");
      return zv::Ok();
    }
    log::logf(ctx, log::Level::kDebug, "Creating unhealthy node routing file at: %s", path);
    if (auto st = fileutils::AtomicWriteFile(ctx, path, UnhealthyNodeRouteFile()); !st) return st;
    touchMarkerFile(ctx);
    return zv::Ok();
  }

  void RemoveLocalServiceRoute(const zv::Context& ctx, const std::string& unique_name) override {
    const std::string path = routingFilePath(unique_name);
    if (!FileExists(path)) return;
    log::logf(ctx, log::Level::kDebug, "Removing routing file for service '%s' at: %s", unique_name, path);
    std::error_code ec;
    if (!fs::remove(path, ec) || ec) {
      log::logf(ctx, log::Level::kError, "Failed removing routing file for service '%s' at: %s", unique_name, path);
    }
    touchMarkerFile(ctx);
  }

  void RemoveUnhealthyNodeRoute(const zv::Context& ctx) override {
    const std::string path = Join(serverRoutesDir_, kUnhealthyNodeRouteFile);
    if (!FileExists(path)) return;
    log::logf(ctx, log::Level::kDebug, "Removing unhealthy node routing file at: %s", path);
    std::error_code ec;
    if (!fs::remove(path, ec) || ec) {
      log::logf(ctx, log::Level::kError, "Failed removing unhealthy node routing at: %s", path);
    }
    touchMarkerFile(ctx);
  }

  zv::Result<bool> SetExternalRoutesIfChanged(const zv::Context& ctx, const model::ExternalServices& services) override {
    const std::string content = ExternalRoutesFile(ctx, services);
    const std::string path = Join(externalRoutesDir_, kExternalRoutesFile);
    if (!externalRoutesChanged(ctx, path, content)) {
      log::logf(ctx, log::Level::kTrace, "External topology is unchanged, skipping routing rules update");
      return false;
    }
    log::logf(ctx, log::Level::kDebug, "External topology is changed, updating routing rules at: %s", path);
    if (auto st = fileutils::AtomicWriteFile(ctx, path, content); !st) return zv::Fail(st.error());
    touchMarkerFile(ctx);
    return true;
  }

 private:
  std::string routingFilePath(const std::string& unique_name) const {
    return Join(localRoutesDir_, unique_name + ".toml");
  }

  bool externalRoutesChanged(const zv::Context& ctx, const std::string& path, const std::string& content) const {
    auto current = fileutils::ReadOptionalFile(ctx, path);
    if (!current) {
      log::logf(ctx, log::Level::kError, "Failed reading current external routes from file: %s error: %+v", path,
                current.error());
      return true;
    }
    // A missing file reads as "", which never equals a generated file.
    return *current != content;
  }

  void touchMarkerFile(const zv::Context& ctx) const {
    if (auto st = osutil::Touch(markerFilePath_); !st) {
      log::logf(ctx, log::Level::kError, "Failed touching routes marker file: %s - routing rules will not be updated",
                markerFilePath_);
    }
  }

  const std::string markerFilePath_;
  const std::string serverRoutesDir_;
  const std::string localRoutesDir_;
  const std::string externalRoutesDir_;
  const std::int64_t grpcPort_;
  const std::int64_t gantryApiPort_;
};

}  // namespace

HandlerPtr NewHandler(const utils::configmodel::Config& config, const utils::home::AppHomePtr& home) {
  return std::make_shared<handler>(config, home);
}

}  // namespace zv::router::service::routes
