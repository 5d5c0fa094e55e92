#include "event/features/system/bundle.h"

#include <filesystem>
#include <mutex>
#include <random>

#include "commons/utils/ziputil/ziputil.h"
#include "event/utils/version/version.h"
#include "platform/encoding/json_dump.h"
#include "platform/format/format.h"

namespace zv::event::features::system {
namespace {

namespace fs = std::filesystem;
namespace sb = commons::supportbundle;

std::string D(std::chrono::nanoseconds d) { return zv::format::Duration(d); }

nlohmann::ordered_json Rotation(const config::RotationPolicyConfig& r) {
  return {{"compress", r.Compress}, {"maxsizemb", r.MaxSizeMb}, {"maxagedays", r.MaxAgeDays}, {"maxfiles", r.MaxFiles}};
}

nlohmann::ordered_json FileLog(const config::FileLoggingAttributesConfig& l) {
  return {{"console", l.Console}, {"filepath", l.FilePath}, {"rotation", Rotation(l.Rotation)}};
}

// A name no other bundle uses, for the work folder and the archive.
std::string UniqueName() {
  std::random_device rd;
  return zv::format::Sprintf("%08x%08x", rd(), rd());
}

class bundleService final : public SupportBundleService {
 public:
  bundleService(utils::home::AppHomePtr home, std::shared_ptr<commons::log::Logger> logger, config::Config config,
                std::shared_ptr<const utils::nodeinfo::ServiceNodeInfoProvider> node)
      : logger_(std::move(logger)),
        logDir_(home->LogDir()),
        sbDir_((fs::path(home->WorkDir()) / "support_bundle").string()),
        config_(std::move(config)),
        nodeInfo_(std::move(node)) {}

  Result<BundleArchive> CreateSupportBundle(const zv::Context& ctx, const BundleSettings& s,
                                            const sb::BundleParameters& params) override {
    std::unique_lock slot(lock_, std::try_to_lock);
    if (!slot.owns_lock()) return Fail(Error("cannot create multiple support bundles simultaneously"));
    for (const auto* name : {&s.BundleId, &s.NodeId, &s.ServiceId.ServiceType, &s.ServiceId.InstanceId}) {
      if (!sb::IsValidName(*name)) {
        return Fail(Error(zv::format::Sprintf("invalid support bundle name: %q", *name), ErrorKind::kInvalidArgument));
      }
    }
    auto config = config_;
    auto opts = sb::BundleOptions(
        params,
        [config] {
          return std::vector<sb::ConfigFile>{{sb::ConfigTree(ConfigRecordTree(config)), "system.yaml",
                                              sb::ConfigFileType::kYaml}};
        },
        logDir_, [](std::string_view name) { return name.starts_with("event"); });
    if (!opts) return Fail(opts.error());
    auto aggregator = sb::NewAggregator(*opts);
    logger_->Debugfc(ctx, "Creating support bundle");

    // Each bundle has a folder and an archive of its own: an archive still
    // being sent is never replaced, and what a failed bundle left is never
    // taken into the next.
    const std::string unique = UniqueName();
    const fs::path work = fs::path(sbDir_) / unique;
    const fs::path root = work / "bundle";
    const fs::path type_dir = root / s.ServiceId.ServiceType;
    const fs::path target = type_dir / s.ServiceId.InstanceId / s.NodeId / "event";
    auto cleanup = [&] {
      std::error_code ec;
      fs::remove_all(work, ec);
      if (ec) {
        logger_->Warningfc(ctx, "Failed deleting support bundle from file system after creating archive: %s",
                           ec.message());
      }
    };
    if (auto st = aggregator->AggregateInto(ctx, target.string(), s.BundleId); !st) {
      cleanup();
      return Fail(zv::Errorf("failed aggregating support bundle data: %w", st.error()));
    }
    createManifestInBundle(ctx, s, target);
    logger_->Debugfc(ctx, "Zipping support bundle contents");
    const std::string archive = (fs::path(sbDir_) / (unique + ".zip")).string();
    namespace zu = commons::utils::ziputil;
    auto zipped = zu::ZipDir(ctx, type_dir.string(), {zu::WithForceWrite(), zu::WithTargetZipPath(archive)});
    cleanup();
    if (!zipped) {
      std::error_code ec;
      fs::remove(archive, ec);  // a part of an archive is of no use
      return Fail(zv::Errorf("failed creating support bundle archive: %w", zipped.error()));
    }
    logger_->Debugfc(ctx, "Successfully created support bundle at: %s", archive);
    return BundleArchive{archive, "zip"};
  }

 private:
  void createManifestInBundle(const zv::Context& ctx, const BundleSettings& s, const fs::path& target) const {
    const auto version = utils::version::EventVersion();
    nlohmann::ordered_json info = {{"id", s.BundleId}};
    if (!s.Name.empty()) info["name"] = s.Name;
    if (!s.Description.empty()) info["description"] = s.Description;
    const nlohmann::ordered_json manifest = {
        {"service_type", s.ServiceId.ServiceType},
        {"microservice_name", "event"},
        {"microservice_version", zv::format::Sprintf("%s (revision: %s, build date: %s)", version.Name(),
                                                     version.Revision(), version.BuildDate())},
        {"service_id", nodeInfo_->GetServiceId().GetFormatName()},
        {"node_id", s.NodeId},
        {"bundle_info", info}};
    std::string text;
    try {
      text = platform::encoding::DumpJson(manifest, 1, '\t');
    } catch (const std::exception& e) {
      logger_->Warningfc(ctx, "Unable to marshal manifest: %+v", Error(e.what()));
      return;
    }
    const std::string path = (target / "node_manifest.json").string();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    const bool ok = f != nullptr && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (f != nullptr && std::fclose(f) != 0) f = nullptr;
    if (!ok || f == nullptr) {
      logger_->Warningfc(ctx, "Unable to create node manifest: %+v", zv::SystemError("open", path, errno));
      return;
    }
    std::error_code ec;
    fs::permissions(path, fs::perms(0644), ec);  // rw-r--r--; the writer's umask may have narrowed it
  }

  std::shared_ptr<commons::log::Logger> logger_;
  std::mutex lock_;  // the one-at-a-time rule, tried and never waited for
  std::string logDir_;
  std::string sbDir_;
  config::Config config_;
  std::shared_ptr<const utils::nodeinfo::ServiceNodeInfoProvider> nodeInfo_;
};

}  // namespace

nlohmann::ordered_json ConfigRecordTree(const config::Config& c) {
  const auto& e = c.Event;
  nlohmann::ordered_json packages = nlohmann::ordered_json::object();
  for (const auto& [name, p] : e.Logging.Application.Packages) packages[name] = {{"level", p.Level}};
  const auto& a = e.Logging.Application;
  nlohmann::ordered_json tree = {
      {"shared",
       {{"node", {{"ip", c.Shared.Node.Ip}, {"id", c.Shared.Node.Id}}},
        {"security", {{"bootstrapkeysreadtimeoutsecs", c.Shared.Security.BootstrapKeysReadTimeoutSecs}}},
        {"newrelic", {{"licensekey", c.Shared.NewRelic.LicenseKey}, {"appname", c.Shared.NewRelic.AppName},
                      {"enabled", c.Shared.NewRelic.Enabled}, {"enabledebuglog", c.Shared.NewRelic.EnableDebugLog},
                      {"distributedtracerenabled", c.Shared.NewRelic.DistributedTracerEnabled}}}}},
      {"event",
       {{"port", e.Port},
        {"grpcport", e.GrpcPort},
        {"profiling", {{"enabled", e.Profiling.Enabled}}},
        {"logging",
         {{"application", {{"console", a.Console}, {"filepath", a.FilePath}, {"level", a.Level}, {"format", a.Format},
                           {"caller", a.Caller}, {"rotation", Rotation(a.Rotation)}, {"packages", packages}}},
          {"metrics", FileLog(e.Logging.Metrics)},
          {"request", FileLog(e.Logging.Request)}}},
        {"metrics", {{"enabled", e.Metrics.Enabled}, {"exclude", e.Metrics.Exclude}, {"interval", D(e.Metrics.Interval)}}},
        {"tokencache", {{"timeout", D(e.TokenCache.Timeout)}}},
        {"accessclient", {{"jointimeout", D(e.AccessClient.JoinTimeout)}}},
        {"webhooks", {{"timeout", D(e.Webhooks.Timeout)}, {"maxidleconnections", e.Webhooks.MaxIdleConnections},
                      {"maxidleconnectionsperhost", e.Webhooks.MaxIdleConnectionsPerHost},
                      {"tlsinsecure", e.Webhooks.TlsInsecure}, {"retrycount", e.Webhooks.RetryCount},
                      {"retrywait", D(e.Webhooks.RetryWait)}}},
        {"proxycache", {{"interval", D(e.ProxyCache.Interval)}}},
        {"baseurlcache", {{"interval", D(e.BaseUrlCache.Interval)}}},
        {"domaincache", {{"interval", D(e.DomainCache.Interval)}}},
        {"depotrixclient", {{"request", {{"timeout", D(e.DepotrixClient.Request.Timeout)}}}}},
        {"supportbundle", {{"aggregationtimeout", D(e.SupportBundle.AggregationTimeout)}}},
        {"ratelimit", {{"frequency", e.RateLimit.Frequency}, {"burstsize", e.RateLimit.BurstSize},
                       {"maxconcurrenthandlers", e.RateLimit.MaxConcurrentHandlers}}}}},
      {"router", {{"entrypoints", {{"internalport", c.Router.EntryPoints.InternalPort}}}}}};
  sb::MaskSecrets(tree);
  // The licence key is the record's one secret, whatever the masking rules match.
  tree["shared"]["newrelic"]["licensekey"] = sb::kMask;
  return tree;
}

std::shared_ptr<SupportBundleService> NewService(utils::home::AppHomePtr home,
                                                 std::shared_ptr<commons::log::Logger> logger, config::Config config,
                                                 std::shared_ptr<const utils::nodeinfo::ServiceNodeInfoProvider> node) {
  sb::SetLogger(logger);
  return std::make_shared<bundleService>(std::move(home), std::move(logger), std::move(config), std::move(node));
}

}  // namespace zv::event::features::system
