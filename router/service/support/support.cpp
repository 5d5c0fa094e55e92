#include "router/service/support/support.h"

#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>

#include "commons/utils/timeutil/timeutil.h"
#include "commons/utils/ziputil/ziputil.h"
#include "platform/format/format.h"
#include "platform/strings/strings.h"
#include "router/utils/log/log.h"

namespace zv::router::service::support {
namespace {

namespace fs = std::filesystem;
namespace sb = commons::supportbundle;
using utils::log::Level;
using utils::log::logf;

constexpr std::string_view kMarkerFile = "routes.marker";

// Copies one file into the bundle; failures are logged under `what`.
void CopyInto(const zv::Context& ctx, const std::string& src, const fs::path& dest, std::string_view what,
              const std::string& bundle_id) {
  // Regular files only: a link in the routes folder must not bring its target along.
  if (auto st = sb::CopyRegularFile(src, dest.string()); !st) {
    logf(ctx, Level::kError, "Failed writing '%s' %s for support bundle id '%s'; error: %v",
         fs::path(src).filename().string(), what, bundle_id, st.error());
  }
}

class FileDescriptor : public sb::AggregationDescriptor {
 public:
  FileDescriptor(std::string src, std::string rel, std::string what)
      : src_(std::move(src)), rel_(std::move(rel)), what_(std::move(what)) {}
  zv::Status WriteToFile(const zv::Context& ctx, const std::string& dir, const std::string& bundle_id) override {
    CopyInto(ctx, src_, fs::path(dir) / rel_, what_, bundle_id);
    return zv::Ok();
  }

 private:
  std::string src_, rel_, what_;
};

class routesAggregator : public sb::PartAggregator {
 public:
  explicit routesAggregator(std::string dir) : routesDirPath(std::move(dir)) {}
  std::string DirName() const override { return "routes"; }
  zv::Result<std::vector<std::shared_ptr<sb::AggregationDescriptor>>> Descriptors() override {
    std::vector<std::shared_ptr<sb::AggregationDescriptor>> out;
    std::error_code ec;
    fs::recursive_directory_iterator it(routesDirPath, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (it->is_directory() || it->path().filename() == kMarkerFile) continue;
      out.push_back(std::make_shared<FileDescriptor>(it->path().string(),
                                                     fs::relative(it->path(), routesDirPath).string(), "routes file"));
    }
    if (ec) return zv::Fail(zv::SystemError("lstat", routesDirPath, ec.value()));
    return out;
  }

 private:
  std::string routesDirPath;
};

class localServicesAggregator : public sb::PartAggregator {
 public:
  explicit localServicesAggregator(std::string dir) : localServicesDirPath(std::move(dir)) {}
  std::string DirName() const override { return "local_services"; }
  zv::Result<std::vector<std::shared_ptr<sb::AggregationDescriptor>>> Descriptors() override {
    std::vector<std::shared_ptr<sb::AggregationDescriptor>> out;
    std::error_code ec;
    fs::directory_iterator it(localServicesDirPath, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (it->is_directory() || !name.ends_with(".yaml")) continue;
      out.push_back(std::make_shared<FileDescriptor>(it->path().string(), name,
                                                     "local service registration data file"));
    }
    if (ec) return zv::Fail(zv::SystemError("open", localServicesDirPath, ec.value()));
    return out;
  }

 private:
  std::string localServicesDirPath;
};

sb::OptFunc WithCustomAggregator(std::shared_ptr<sb::PartAggregator> part) {
  return [part](std::vector<std::shared_ptr<sb::PartAggregator>>& parts) { parts.push_back(part); };
}

std::mutex g_providers_mu;
std::map<std::string, ConfigFileProvider>& Providers() {
  static std::map<std::string, ConfigFileProvider> m;
  return m;
}

std::string Stem(const std::string& base) {
  const auto dot = base.rfind('.');
  return dot == std::string::npos ? base : base.substr(0, dot);
}

Level RouterLevel(commons::log::Level level) {
  switch (level) {
    case commons::log::Level::kTrace:
      return Level::kTrace;
    case commons::log::Level::kDebug:
      return Level::kDebug;
    case commons::log::Level::kInfo:
      return Level::kInfo;
    case commons::log::Level::kWarn:
      return Level::kWarn;
    default:
      return Level::kError;
  }
}

class bundleService : public BundleService {
 public:
  bundleService(utils::configmodel::Config config, utils::home::AppHomePtr home)
      : config_(std::move(config)),
        home_(std::move(home)),
        maker_("router", [](const zv::Context& ctx, commons::log::Level level, const std::string& line) {
          logf(ctx, RouterLevel(level), "%s", line);
        }) {}

  zv::Result<Bundle> CreateBundle(const zv::Context& ctx, const BundleLayout& layout,
                                  const BundleParameters& params) override {
    sb::BundleLayout l{layout.BundleId, layout.ServiceId.ServiceType, layout.ServiceId.InstanceId, layout.NodeId,
                       true};
    return maker_.Create(ctx, home_->TmpDir(), l, [&] { return Options(params); });
  }

  void DeleteArchiveQuietly(const zv::Context& ctx, const Bundle& bundle) override {
    maker_.DeleteArchiveQuietly(ctx, bundle);
  }

 private:
  zv::Result<std::vector<sb::OptFunc>> Options(const BundleParameters& p) const {
    std::vector<sb::OptFunc> out;
    out.push_back(WithCustomAggregator(std::make_shared<routesAggregator>(home_->RoutesDir())));
    out.push_back(WithCustomAggregator(std::make_shared<localServicesAggregator>(home_->LocalServicesDir())));
    auto config = config_;
    auto rest = sb::BundleOptions(
        p,
        [] {
          std::vector<sb::ConfigFile> files;
          std::lock_guard lock(g_providers_mu);
          for (auto& [name, provider] : Providers()) files.push_back(provider());
          return files;
        },
        home_->LogDir(), [config](std::string_view name) { return IsRouterLogFile(config, name); });
    if (!rest) return zv::Fail(rest.error());
    for (auto& o : *rest) out.push_back(std::move(o));
    return out;
  }

  utils::configmodel::Config config_;
  utils::home::AppHomePtr home_;
  sb::BundleMaker maker_;
};

nlohmann::ordered_json Rotation(const utils::configmodel::RotationPolicy& r) {
  return {{"Compress", r.Compress}, {"MaxSizeMb", r.MaxSizeMb}, {"MaxAgeDays", r.MaxAgeDays}, {"MaxFiles", r.MaxFiles}};
}

nlohmann::ordered_json Logging(const utils::configmodel::LoggingAttributes& l) {
  return {{"Console", l.Console}, {"FilePath", l.FilePath}, {"Level", l.Level},
          {"Format", l.Format},   {"Caller", l.Caller},     {"Rotation", Rotation(l.Rotation)}};
}

std::string D(std::chrono::nanoseconds d) { return zv::format::Duration(d); }

}  // namespace

BundleParameters DefaultParameters(std::chrono::system_clock::time_point now) {
  return sb::DefaultSupportBundleRequest(now).Parameters;
}

zv::Status DecodeBundleRequest(std::string_view body, BundleParameters& p) {
  sb::BundleRequest request;
  request.Parameters = p;
  if (auto st = sb::DecodeBundleRequest(body, request); !st) return st;
  p = std::move(request.Parameters);
  return zv::Ok();
}

std::shared_ptr<BundleService> NewBundleService(utils::configmodel::Config config, utils::home::AppHomePtr home) {
  return std::make_shared<bundleService>(std::move(config), std::move(home));
}

void RegisterConfigFileProvider(const std::string& file_name, ConfigFileProvider provider) {
  std::lock_guard lock(g_providers_mu);
  Providers()[file_name] = std::move(provider);
}

nlohmann::ordered_json ConfigRecordJson(const utils::configmodel::Config& c) {
  const auto& r = c.Router;
  nlohmann::ordered_json ignored = nlohmann::ordered_json::array();
  for (const auto& h : r.Proxy.IgnoredHosts) ignored.push_back(h);
  nlohmann::ordered_json required = nlohmann::ordered_json::array();
  for (const auto& t : r.Topology.Local.RequiredServiceTypes) required.push_back(t);
  nlohmann::ordered_json tree = {
      {"Shared",
       {{"ZorvikUrl", c.Shared.ZorvikUrl},
        {"Node", {{"Ip", c.Shared.Node.Ip}, {"Id", c.Shared.Node.Id}, {"Port", c.Shared.Node.Port},
                  {"TlsEnabled", c.Shared.Node.TlsEnabled}}},
        {"Security", {{"BootstrapKeysReadTimeoutSecs", c.Shared.Security.BootstrapKeysReadTimeoutSecs}}},
        {"NewRelic", {{"LicenseKey", c.Shared.NewRelic.LicenseKey}, {"AppName", c.Shared.NewRelic.AppName},
                      {"Enabled", c.Shared.NewRelic.Enabled}, {"EnableDebugLog", c.Shared.NewRelic.EnableDebugLog},
                      {"DistributedTracerEnabled", c.Shared.NewRelic.DistributedTracerEnabled}}}}},
      {"Access", {{"Http", {{"Port", c.Access.Http.Port}}}}},
      {"Router",
       {{"EncryptSystemConfig", r.EncryptSystemConfig},
        {"Profiling", {{"Enabled", r.Profiling.Enabled}}},
        {"Proxy", {{"HttpUrl", r.Proxy.HttpUrl}, {"HttpsUrl", r.Proxy.HttpsUrl}, {"IgnoredHosts", ignored}}},
        {"Entrypoints", {{"InternalPort", r.Entrypoints.InternalPort}, {"ExternalPort", r.Entrypoints.ExternalPort},
                         {"GantryApiPort", r.Entrypoints.GantryApiPort}, {"GrpcPort", r.Entrypoints.GrpcPort},
                         {"ClientHeaderTimeout", D(r.Entrypoints.ClientHeaderTimeout)}}},
        {"ServiceRegistry", {{"Url", r.ServiceRegistry.Url}, {"Insecure", r.ServiceRegistry.Insecure},
                             {"RequestTimeout", D(r.ServiceRegistry.RequestTimeout)},
                             {"SkipJoinConnectivityTest", r.ServiceRegistry.SkipJoinConnectivityTest}}},
        {"Topology",
         {{"Local",
           {{"RequiredServiceTypes", required},
            {"HealthCheck", {{"Interval", D(r.Topology.Local.HealthCheck.Interval)},
                             {"RequestTimeout", D(r.Topology.Local.HealthCheck.RequestTimeout)},
                             {"HealthyThreshold", r.Topology.Local.HealthCheck.HealthyThreshold},
                             {"UnhealthyThreshold", r.Topology.Local.HealthCheck.UnhealthyThreshold}}},
            {"IgnorePersistedServices", r.Topology.Local.IgnorePersistedServices}}},
          {"External", {{"Refresh", {{"Interval", D(r.Topology.External.Refresh.Interval)},
                                     {"MaxStaleHeartbeat", D(r.Topology.External.Refresh.MaxStaleHeartbeat)}}}}}}},
        {"SupportBundle", {{"AggregationTimeout", D(r.SupportBundle.AggregationTimeout)}}},
        {"Lifecycle", {{"Shutdown", {{"InternalJobsGraceTimeout", D(r.Lifecycle.Shutdown.InternalJobsGraceTimeout)},
                                     {"EntrypointsGraceTimeout", D(r.Lifecycle.Shutdown.EntrypointsGraceTimeout)}}}}},
        {"Logging", {{"Application", Logging(r.Logging.Application)},
                     {"Gantry", Logging(r.Logging.Gantry)},
                     {"Request", {{"FilePath", r.Logging.Request.FilePath},
                                  {"Rotation", Rotation(r.Logging.Request.Rotation)},
                                  {"Verbose", r.Logging.Request.Verbose}}}}}}}};
  return tree;
}

namespace {
nlohmann::ordered_json LowerKeys(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return j;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [k, v] : j.items()) {
    out[platform::strings::ToLowerAscii(k)] = LowerKeys(v);
  }
  return out;
}
}  // namespace

nlohmann::ordered_json ConfigRecordTree(const utils::configmodel::Config& config) {
  auto tree = LowerKeys(ConfigRecordJson(config));
  sb::MaskSecrets(tree);
  return tree;
}

bool IsRouterLogFile(const utils::configmodel::Config& config, std::string_view base_name) {
  for (const auto* path : {&config.Router.Logging.Application.FilePath, &config.Router.Logging.Request.FilePath,
                           &config.Router.Logging.Gantry.FilePath}) {
    const std::string base = fs::path(*path).filename().string();
    if (base.empty()) continue;
    if (base_name == base || base_name.starts_with(Stem(base))) return true;
  }
  return false;
}

}  // namespace zv::router::service::support
