#include "router/service/support/support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>

#include "commons/utils/timeutil/timeutil.h"
#include "commons/utils/ziputil/ziputil.h"
#include "platform/format/format.h"
#include "router/utils/log/log.h"

namespace zv::router::service::support {
namespace {

namespace fs = std::filesystem;
namespace sb = commons::supportbundle;
using utils::log::Level;
using utils::log::logf;

constexpr std::string_view kMarkerFile = "routes.marker";

std::string LocalDate(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// "YYYY-MM-DD" as the start of that day in UTC.
zv::Result<sb::TimePoint> ParseDate(std::string_view text) {
  int y = 0;
  unsigned m = 0, d = 0;
  const bool shape = text.size() == 10 && text[4] == '-' && text[7] == '-';
  bool digits = shape;
  for (size_t i = 0; digits && i < text.size(); ++i) {
    if (i != 4 && i != 7 && !std::isdigit(static_cast<unsigned char>(text[i]))) digits = false;
  }
  if (digits) {
    y = std::stoi(std::string(text.substr(0, 4)));
    m = static_cast<unsigned>(std::stoi(std::string(text.substr(5, 2))));
    d = static_cast<unsigned>(std::stoi(std::string(text.substr(8, 2))));
  }
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  if (!digits || !ymd.ok()) {
    return zv::Fail(zv::Errorf("parsing time %q as \"2006-01-02\": cannot parse %q as date", text, text));
  }
  return sb::TimePoint(std::chrono::sys_days(ymd));
}

// Copies one file into the bundle; failures are logged under `what`.
void CopyInto(const zv::Context& ctx, const std::string& src, const fs::path& dest, std::string_view what,
              const std::string& bundle_id) {
  auto fail = [&](const zv::Error& err) {
    logf(ctx, Level::kError, "Failed writing '%s' %s for support bundle id '%s'; error: %v",
         fs::path(src).filename().string(), what, bundle_id, err);
  };
  std::error_code ec;
  fs::create_directories(dest.parent_path(), ec);
  if (ec) return fail(zv::SystemError("mkdir", dest.parent_path().string(), ec.value()));
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(zv::SystemError("open", src, errno));
  const int out = ::open(dest.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    fail(zv::SystemError("open", dest.string(), errno));
    ::close(in);
    return;
  }
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      fail(zv::SystemError("read", src, errno));
      break;
    }
    ssize_t off = 0;
    while (off < n) {
      const ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        fail(zv::SystemError("write", dest.string(), errno));
        off = n + 1;
        break;
      }
      off += w;
    }
    if (off > n) break;
  }
  ::close(out);
  ::close(in);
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

class bundleService : public BundleService {
 public:
  bundleService(config::model::Config config, application::home::AppHomePtr home)
      : config_(std::move(config)), home_(std::move(home)) {}

  zv::Result<Bundle> CreateBundle(const zv::Context& ctx, const BundleLayout& layout,
                                  const BundleParameters& params) override {
    std::unique_lock slot(createLock_, std::try_to_lock);
    if (!slot.owns_lock()) return zv::Fail(zv::Error("cannot create multiple support bundles simultaneously"));
    // Every name below becomes a folder or file name.
    if (!sb::IsValidName(layout.BundleId)) {
      return zv::Fail(zv::Error(zv::format::Sprintf("invalid support bundle id: %q", layout.BundleId),
                                zv::ErrorKind::kInvalidArgument));
    }
    if (!sb::IsValidName(layout.ServiceId.ServiceType) || !sb::IsValidName(layout.ServiceId.InstanceId) ||
        !sb::IsValidFileName(layout.NodeId)) {
      return zv::Fail(zv::Error(zv::format::Sprintf("invalid support bundle layout: service id %q, node id %q",
                                                    layout.ServiceId.GetFormatName(), layout.NodeId),
                                zv::ErrorKind::kInvalidArgument));
    }
    auto opts = Options(params);
    if (!opts) return zv::Fail(opts.error());
    auto aggregator = sb::NewAggregator(*opts);
    logf(ctx, Level::kInfo, "Creating support bundle");
    const std::string sid = layout.ServiceId.GetFormatName();
    const fs::path collection = fs::path(home_->TmpDir()) / (layout.BundleId + "_" + sid + "_" + layout.NodeId);
    const fs::path type_dir = collection / layout.ServiceId.ServiceType;
    const fs::path root = type_dir / sid / layout.NodeId / "router";
    if (auto st = aggregator->AggregateInto(ctx, root.string(), layout.BundleId); !st) {
      logf(ctx, Level::kError, "Failed aggregating support bundle data: %s", st.error().Text());
      return zv::Fail(st.error());
    }
    logf(ctx, Level::kDebug, "Zipping support bundle contents");
    const std::string archive = collection.string() + ".zip";
    namespace zu = commons::utils::ziputil;
    if (auto st = zu::ZipDir(ctx, type_dir.string(), {zu::WithTargetZipPath(archive), zu::WithForceWrite()}); !st) {
      logf(ctx, Level::kError, "Failed creating support bundle archive: %s", st.error().Text());
      return zv::Fail(st.error());
    }
    std::error_code ec;
    fs::remove_all(collection, ec);
    if (ec) {
      logf(ctx, Level::kWarn, "Failed deleting support bundle from file system after creating archive: %s",
           ec.message());
    }
    logf(ctx, Level::kInfo, "Successfully created support bundle at: %s", archive);
    return Bundle{layout.BundleId, archive, "application/zip"};
  }

  void DeleteArchiveQuietly(const zv::Context& ctx, const Bundle& bundle) override {
    std::error_code ec;
    if (!fs::remove(bundle.ArchivePath, ec) || ec) {
      logf(ctx, Level::kWarn, "Failed deleting support bundle archive '%s': %s", bundle.ArchivePath,
           ec ? ec.message() : std::string("no such file"));
    }
  }

 private:
  zv::Result<std::vector<sb::OptFunc>> Options(const BundleParameters& p) const {
    std::vector<sb::OptFunc> out;
    out.push_back(WithCustomAggregator(std::make_shared<routesAggregator>(home_->RoutesDir())));
    out.push_back(WithCustomAggregator(std::make_shared<localServicesAggregator>(home_->LocalServicesDir())));
    out.push_back(sb::WithStackAndHeapDumps(p.ThreadDump.Count, std::chrono::milliseconds(p.ThreadDump.IntervalMs)));
    if (p.System) out.push_back(sb::WithSystemInfo);
    if (p.Configuration) {
      std::vector<sb::ConfigFile> files;
      std::lock_guard lock(g_providers_mu);
      for (auto& [name, provider] : Providers()) files.push_back(provider());
      out.push_back(sb::WithConfiguration(std::move(files)));
    }
    if (p.Logs.Include) {
      sb::TimePoint start = sb::TimePoint::min();
      sb::TimePoint end = sb::TimePoint::min();
      if (!p.Logs.StartDate.empty()) {
        auto t = ParseDate(p.Logs.StartDate);
        if (!t) return zv::Fail(zv::Errorf("failed parsing start date for log collection: %+v", t.error()));
        start = *t;
      }
      if (!p.Logs.EndDate.empty()) {
        auto t = ParseDate(p.Logs.EndDate);
        if (!t) return zv::Fail(zv::Errorf("failed parsing end date for log collection: %+v", t.error()));
        end = std::chrono::time_point_cast<sb::TimePoint::duration>(commons::utils::timeutil::TimeAtEndOfDay(*t));
      }
      auto config = config_;
      out.push_back(sb::WithLogs(home_->LogDir(), start, end,
                                 [config](std::string_view name) { return IsRouterLogFile(config, name); }));
    }
    return out;
  }

  config::model::Config config_;
  application::home::AppHomePtr home_;
  std::mutex createLock_;
};

nlohmann::ordered_json Rotation(const config::model::RotationPolicy& r) {
  return {{"Compress", r.Compress}, {"MaxSizeMb", r.MaxSizeMb}, {"MaxAgeDays", r.MaxAgeDays}, {"MaxFiles", r.MaxFiles}};
}

nlohmann::ordered_json Logging(const config::model::LoggingAttributes& l) {
  return {{"Console", l.Console}, {"FilePath", l.FilePath}, {"Level", l.Level},
          {"Format", l.Format},   {"Caller", l.Caller},     {"Rotation", Rotation(l.Rotation)}};
}

std::string D(std::chrono::nanoseconds d) { return zv::format::Duration(d); }

}  // namespace

BundleParameters DefaultParameters(std::chrono::system_clock::time_point now) {
  BundleParameters p;
  p.Logs.StartDate = LocalDate(now - std::chrono::hours(24));
  p.Logs.EndDate = LocalDate(now);
  return p;
}

zv::Status DecodeBundleRequest(std::string_view body, BundleParameters& p) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return zv::Fail(zv::Error(body.empty() ? "EOF" : "invalid JSON body", zv::ErrorKind::kInvalidArgument));
  }
  try {
    if (!j.contains("parameters") || j["parameters"].is_null()) return zv::Ok();
    const auto& ps = j.at("parameters");
    if (ps.contains("configuration")) p.Configuration = ps.at("configuration").get<bool>();
    if (ps.contains("system")) p.System = ps.at("system").get<bool>();
    if (ps.contains("logs") && !ps.at("logs").is_null()) {
      const auto& l = ps.at("logs");
      if (l.contains("include")) p.Logs.Include = l.at("include").get<bool>();
      if (l.contains("start_date")) p.Logs.StartDate = l.at("start_date").get<std::string>();
      if (l.contains("end_date")) p.Logs.EndDate = l.at("end_date").get<std::string>();
    }
    if (ps.contains("thread_dump") && !ps.at("thread_dump").is_null()) {
      const auto& t = ps.at("thread_dump");
      if (t.contains("count")) p.ThreadDump.Count = t.at("count").get<int>();
      if (t.contains("interval")) p.ThreadDump.IntervalMs = t.at("interval").get<std::int64_t>();
    }
  } catch (const nlohmann::json::exception& e) {
    return zv::Fail(zv::Error(e.what(), zv::ErrorKind::kInvalidArgument));
  }
  return zv::Ok();
}

std::shared_ptr<BundleService> NewBundleService(config::model::Config config, application::home::AppHomePtr home) {
  return std::make_shared<bundleService>(std::move(config), std::move(home));
}

void RegisterConfigFileProvider(const std::string& file_name, ConfigFileProvider provider) {
  std::lock_guard lock(g_providers_mu);
  Providers()[file_name] = std::move(provider);
}

nlohmann::ordered_json ConfigRecordJson(const config::model::Config& c) {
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
                         {"GantryApiPort", r.Entrypoints.GantryApiPort}, {"GrpcPort", r.Entrypoints.GrpcPort}}},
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
    std::string lower(k);
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    out[lower] = LowerKeys(v);
  }
  return out;
}
}  // namespace

nlohmann::ordered_json ConfigRecordTree(const config::model::Config& config) {
  auto tree = LowerKeys(ConfigRecordJson(config));
  sb::MaskSecrets(tree);
  return tree;
}

bool IsRouterLogFile(const config::model::Config& config, std::string_view base_name) {
  for (const auto* path : {&config.Router.Logging.Application.FilePath, &config.Router.Logging.Request.FilePath,
                           &config.Router.Logging.Gantry.FilePath}) {
    const std::string base = fs::path(*path).filename().string();
    if (base.empty()) continue;
    if (base_name == base || base_name.starts_with(Stem(base))) return true;
  }
  return false;
}

}  // namespace zv::router::service::support
