#include "p2p/tracker/config/config.h"

#include "commons/sysconfig/fields.h"
#include "commons/sysconfig/sysconfig.h"
#include "p2p/common/bootstrap/log_fields.h"
#include "p2p/common/config/defaults.h"
#include "platform/format/format.h"

namespace zv::p2p::tracker::config {
namespace {

using std::chrono::nanoseconds;
namespace sc = commons::sysconfig;
using common::bootstrap::LogBlockFields;
using common::config::OrDefault;
using common::config::Twin;

struct TrackerSection {
  TrackerConfigImpl tracker;
};
struct P2pSection {
  TrackerSection p2p;
};
// The root record: replicator.p2p.tracker.
struct GeneralCfg {
  P2pSection replicator;
};

sc::Fields<TrackerConfigImpl> TrackerFields() {
  using T = TrackerConfigImpl;
  return sc::Fields<T>()
      .Add("port", &T::Port)
      .Add("internalPort", &T::InternalPort)
      .Add("insecurePort", &T::InsecurePort)
      .Add("selfAddress", &T::SelfAddress)
      .Add("forceInsecureServer", &T::ForceInsecureServer)
      .Add("minimumPeerUnavailableLeewaySecs", &T::MinimumPeerUnavailableLeewaySecs)
      .Add("minimumPeerUnavailableLeeway", &T::MinimumPeerUnavailableLeeway)
      .Add("uploadRateLimit", &T::UploadRateLimit)
      .Add("subpieceSize", &T::SubpieceSize)
      .Add("maximumPeersToServe", &T::MaximumPeersToServe)
      .Add("fileInfoCacheSize", &T::FileInfoCacheSize)
      .Add("contentCacheSize", &T::ContentCacheSize)
      .Add("maximumPeersPerFile", &T::MaximumPeersPerFile)
      .Add("depotrixUrl", &T::DepotrixUrl)
      .Add("accessUrl", &T::AccessUrl)
      .Add("httpClientMaxConnections", &T::HttpClientMaxConnections)
      .Add("joinKey", &T::JoinKey)
      .Add("trackerServiceId", &T::TrackerServiceId)
      .Add("genericErrorRetryPeriodSecs", &T::GenericErrorRetryPeriodSecs)
      .Add("genericErrorRetryPeriod", &T::GenericErrorRetryPeriod)
      .Add("rateLimitSleepRangeSecs", &T::RateLimitSleepRangeSecs)
      .Add("rateLimitSleepRangeDuration", &T::RateLimitSleepRangeDuration)
      .Add("rateLimitSleepMinimumMillis", &T::RateLimitSleepMinimumMillis)
      .Add("rateLimitSleepMinimum", &T::RateLimitSleepMinimum)
      .Add("rateLimitSleepMaximumMillis", &T::RateLimitSleepMaximumMillis)
      .Add("rateLimitSleepMaximum", &T::RateLimitSleepMaximum)
      .Add("minimalSeedersToExcludeTracker", &T::MinimalSeedersToExcludeTracker)
      .Add("nodeId", &T::NodeId)
      .Add("routerUrl", &T::RouterUrl)
      .Add("logLevel", &T::LogLevel)
      .Add("reportTrackerAvailablePeriodSecs", &T::ReportTrackerAvailablePeriodSecs)
      .Add("reportTrackerAvailablePeriod", &T::ReportTrackerAvailablePeriod)
      .Add("refreshPeerTokenPeriodMinutes", &T::RefreshPeerTokenPeriodMinutes)
      .Add("refreshPeerTokenPeriod", &T::RefreshPeerTokenPeriod)
      .Add("callHomeCronExpression", &T::CallHomeCronExpression)
      .Add("callHomeMetricsCollectionPeriodMinutes", &T::CallHomeMetricsCollectionPeriodMinutes)
      .Add("callHomeMetricsCollectionPeriod", &T::CallHomeMetricsCollectionPeriod)
      .Add("callHomeUrl", &T::CallHomeUrl)
      .Add("maximumRegistryBytesPerPeer", &T::MaximumRegistryBytesPerPeer)
      .Add("maximumRegistryBytes", &T::MaximumRegistryBytes)
      .Add("serviceLog", &T::ServiceLog, LogBlockFields())
      .Add("trafficLog", &T::TrafficLog, LogBlockFields())
      .Add("requestLog", &T::RequestLog, LogBlockFields())
      .Add("metricsLog", &T::MetricsLog, LogBlockFields());
}

const sc::Fields<GeneralCfg>& GeneralFields() {
  static const auto* fields = new sc::Fields<GeneralCfg>(sc::Fields<GeneralCfg>().Add(
      "replicator", &GeneralCfg::replicator,
      sc::Fields<P2pSection>().Add(
          "p2p", &P2pSection::p2p,
          sc::Fields<TrackerSection>().Add("tracker", &TrackerSection::tracker, TrackerFields()))));
  return *fields;
}



class TrackerConfigView final : public TrackerConfig {
 public:
  explicit TrackerConfigView(TrackerConfigImpl raw) : c_(std::move(raw)) {}

  // CommonConfig
  std::string GetAccessUrl() const override { return OrDefault(c_.AccessUrl, "http://localhost:8040/access"); }
  commons::log::FileConfig GetApplicationLogConfig() const override { return c_.ServiceLog.AsFileConfig(); }
  std::string GetDepotrixUrl() const override { return OrDefault(c_.DepotrixUrl, "http://localhost:8081/depotrix"); }
  std::int64_t GetHttpClientMaxConnections() const override { return OrDefault(c_.HttpClientMaxConnections, 50); }
  std::string GetJoinKey() const override { return c_.JoinKey; }
  commons::log::LoggerLevel GetLogLevel() const override { return OrDefault(c_.LogLevel, "info"); }
  std::int64_t GetMaximumPeersToServe() const override { return OrDefault(c_.MaximumPeersToServe, 60); }
  commons::log::FileConfig GetMetricsLogConfig() const override { return c_.MetricsLog.AsFileConfig(); }
  commons::log::FileConfig GetRequestLogConfig() const override { return c_.RequestLog.AsFileConfig(); }
  std::int64_t GetSubpieceSize() const override { return OrDefault(c_.SubpieceSize, 524288); }
  commons::log::FileConfig GetTrafficLogConfig() const override { return c_.TrafficLog.AsFileConfig(); }
  std::int64_t GetUploadRateLimit() const override { return c_.UploadRateLimit; }

  // TrackerConfig
  std::int64_t GetPort() const override { return OrDefault(c_.Port, 8852); }
  std::int64_t GetInternalPort() const override { return OrDefault(c_.InternalPort, 8851); }
  std::int64_t GetInsecurePort() const override { return OrDefault(c_.InsecurePort, 8850); }
  std::string GetSelfAddress() const override {
    if (!c_.SelfAddress.empty()) return c_.SelfAddress;
    return zv::format::Sprintf("%s:%d", "localhost", GetPort());
  }
  bool GetForceInsecureServer() const override { return c_.ForceInsecureServer; }
  nanoseconds GetMinimumPeerUnavailableLeeway() const override {
    return Twin<std::chrono::seconds>(c_.MinimumPeerUnavailableLeeway, c_.MinimumPeerUnavailableLeewaySecs, 30);
  }
  std::int64_t GetFileInfoCacheSize() const override { return OrDefault(c_.FileInfoCacheSize, 100); }
  std::int64_t GetContentCacheSize() const override { return OrDefault(c_.ContentCacheSize, 500); }
  std::int64_t GetMaximumPeersPerFile() const override { return OrDefault(c_.MaximumPeersPerFile, 20); }
  std::string GetTrackerServiceId() const override { return c_.TrackerServiceId; }
  nanoseconds GetGenericErrorRetryPeriod() const override {
    return Twin<std::chrono::seconds>(c_.GenericErrorRetryPeriod, c_.GenericErrorRetryPeriodSecs, 30);
  }
  nanoseconds GetRateLimitSleepRangeDuration() const override {
    return Twin<std::chrono::seconds>(c_.RateLimitSleepRangeDuration, c_.RateLimitSleepRangeSecs, 10);
  }
  nanoseconds GetRateLimitSleepMinimum() const override {
    return Twin<std::chrono::milliseconds>(c_.RateLimitSleepMinimum, c_.RateLimitSleepMinimumMillis, 5);
  }
  nanoseconds GetRateLimitSleepMaximum() const override {
    return Twin<std::chrono::milliseconds>(c_.RateLimitSleepMaximum, c_.RateLimitSleepMaximumMillis, 100);
  }
  std::int64_t GetMinimalSeedersToExcludeTracker() const override {
    return OrDefault(c_.MinimalSeedersToExcludeTracker, 2);
  }
  std::string GetNodeId() const override { return c_.NodeId; }
  std::string GetRouterUrl() const override { return c_.RouterUrl; }
  nanoseconds GetReportTrackerAvailablePeriod() const override {
    return Twin<std::chrono::seconds>(c_.ReportTrackerAvailablePeriod, c_.ReportTrackerAvailablePeriodSecs, 5);
  }
  nanoseconds GetRefreshPeerTokenPeriod() const override {
    return Twin<std::chrono::minutes>(c_.RefreshPeerTokenPeriod, c_.RefreshPeerTokenPeriodMinutes, 45);
  }
  std::string GetCallHomeCronExpression() const override { return c_.CallHomeCronExpression; }
  nanoseconds GetCallHomeMetricsCollectionPeriod() const override {
    return Twin<std::chrono::minutes>(c_.CallHomeMetricsCollectionPeriod, c_.CallHomeMetricsCollectionPeriodMinutes,
                                      30);
  }
  std::string GetCallHomeUrl() const override {
    return OrDefault(c_.CallHomeUrl, c_.RouterUrl + "/depotrix/api/system/usage");
  }
  std::int64_t GetMaximumRegistryBytesPerPeer() const override {
    return c_.MaximumRegistryBytesPerPeer > 0 ? c_.MaximumRegistryBytesPerPeer : std::int64_t{32} << 20;
  }
  std::int64_t GetMaximumRegistryBytes() const override {
    return c_.MaximumRegistryBytes > 0 ? c_.MaximumRegistryBytes : std::int64_t{512} << 20;
  }
  const TrackerConfigImpl& Raw() const override { return c_; }

 private:
  const TrackerConfigImpl c_;
};

}  // namespace

std::shared_ptr<TrackerConfig> NewTrackerConfig(TrackerConfigImpl raw) {
  return std::make_shared<TrackerConfigView>(std::move(raw));
}

zv::Result<std::shared_ptr<TrackerConfig>> Parse(const zv::Context&,
                                                 std::map<std::string, commons::sysconfig::Value> default_values,
                                                 const std::string& system_config_path) {
  auto holder = sc::Load(system_config_path, {sc::WithDefaultValues(std::move(default_values))});
  if (!holder) return zv::Fail(holder.error());
  GeneralCfg general;
  if (auto st = (*holder)->Unmarshal(sc::Bind(general, GeneralFields())); !st) return zv::Fail(st.error());
  return NewTrackerConfig(std::move(general.replicator.p2p.tracker));
}

}  // namespace zv::p2p::tracker::config
