#include "p2p/client/global/config/config.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "commons/sysconfig/fields.h"
#include "commons/sysconfig/sysconfig.h"
#include "p2p/common/bootstrap/log_fields.h"
#include "p2p/common/config/defaults.h"
#include "platform/format/format.h"

namespace zv::p2p::client::config {
namespace {

using std::chrono::nanoseconds;
namespace sc = commons::sysconfig;
using common::bootstrap::LogBlockFields;
using common::config::OrDefault;
using common::config::Twin;

struct PeerYml {
  ActualClientConfig peer;
};
struct P2p {
  PeerYml p2p;
};

sc::Fields<ActualClientConfig> PeerFields() {
  using T = ActualClientConfig;
  return sc::Fields<T>()
      .Add("trackerUrl", &T::TrackerUrl)
      .Add("trackerInitialConnectionUrl", &T::TrackerInitialConnectionUrl)
      .Add("port", &T::Port)
      .Add("httpPort", &T::HttpPort)
      .Add("httpMaxWorkerThreads", &T::HttpMaxWorkerThreads)
      .Add("httpBodyIdleTimeoutSecs", &T::HttpBodyIdleTimeoutSecs)
      .Add("httpMaxSpoolBytes", &T::HttpMaxSpoolBytes)
      .Add("depotrixUrl", &T::DepotrixUrl)
      .Add("accessUrl", &T::AccessUrl)
      .Add("accessRootCertificate", &T::AccessRootCertificate)
      .Add("selfGrpcAddress", &T::SelfGrpcAddress)
      .Add("selfHttpAddress", &T::SelfHttpAddress)
      .Add("watchFolder", &T::WatchFolder)
      .Add("stateFilePath", &T::StateFilePath)
      .Add("subpieceSize", &T::SubpieceSize)
      .Add("streamShuffleWindowSize", &T::StreamShuffleWindowSize)
      .Add("maximumPeersToServe", &T::MaximumPeersToServe)
      .Add("downloadRateLimit", &T::DownloadRateLimit)
      .Add("uploadRateLimit", &T::UploadRateLimit)
      .Add("maximumFilesToKeep", &T::MaximumFilesToKeep)
      .Add("maximumMbToKeep", &T::MaximumMbToKeep)
      .Add("maximumCallTimeout", &T::MaximumCallTimeout)
      .Add("maximumCallTimeoutSecs", &T::MaximumCallTimeoutSecs)
      .Add("reportAvailabilityInterval", &T::ReportAvailabilityInterval)
      .Add("reportAvailabilityIntervalSecs", &T::ReportAvailabilityIntervalSecs)
      .Add("maximumNumberOfCallRetries", &T::MaximumNumberOfCallRetries)
      .Add("maximumErrorDelay", &T::MaximumErrorDelay)
      .Add("maximumErrorDelaySecs", &T::MaximumErrorDelaySecs)
      .Add("trackerOutageTimeout", &T::TrackerOutageTimeout)
      .Add("trackerOutageTimeoutSecs", &T::TrackerOutageTimeoutSecs)
      .Add("numberOfDownloadFromPeerWorkers", &T::NumberOfDownloadFromPeerWorkers)
      .Add("numberOfDownloadFromTrackerWorkers", &T::NumberOfDownloadFromTrackerWorkers)
      .Add("numberOfDownloadToRecalculate", &T::NumberOfDownloadToRecalculate)
      .Add("skipChecksumVerification", &T::SkipChecksumVerification)
      .Add("watchFolderScanInterval", &T::WatchFolderScanInterval)
      .Add("watchFolderScanIntervalMillis", &T::WatchFolderScanIntervalMillis)
      .Add("httpClientMaxConnections", &T::HttpClientMaxConnections)
      .Add("joinKey", &T::JoinKey)
      .Add("testFolderPath", &T::TestFolderPath)
      .Add("certificatesFolderPath", &T::CertificatesFolderPath)
      .Add("logLevel", &T::LogLevel)
      .Add("profilingEnabled", &T::ProfilingEnabled)
      .Add("deleteFileWait", &T::DeleteFileWait)
      .Add("deleteFileWaitSecs", &T::DeleteFileWaitSecs)
      .Add("defaultDockerRepositoryKey", &T::DefaultDockerRepositoryKey)
      .Add("http", &T::Http)
      .Add("forceTls", &T::ForceTls)
      .Add("serviceLog", &T::ServiceLog, LogBlockFields())
      .Add("trafficLog", &T::TrafficLog, LogBlockFields())
      .Add("requestLog", &T::RequestLog, LogBlockFields())
      .Add("metricsLog", &T::MetricsLog, LogBlockFields());
}

const sc::Fields<P2p>& P2pFields() {
  static const auto* fields = new sc::Fields<P2p>(sc::Fields<P2p>().Add(
      "p2p", &P2p::p2p, sc::Fields<PeerYml>().Add("peer", &PeerYml::peer, PeerFields())));
  return *fields;
}

// ---- The strict reading: what a typed YAML decoder accepts. ----

enum class Kind { kText, kInt, kBool, kDuration, kLog, kRewrite };

const std::map<std::string, Kind>& PeerKinds() {
  static const auto* kinds = new std::map<std::string, Kind>{
      {"trackerUrl", Kind::kText}, {"trackerInitialConnectionUrl", Kind::kText}, {"port", Kind::kInt},
      {"httpPort", Kind::kInt}, {"depotrixUrl", Kind::kText}, {"accessUrl", Kind::kText},
      {"accessRootCertificate", Kind::kText}, {"selfGrpcAddress", Kind::kText}, {"selfHttpAddress", Kind::kText},
      {"watchFolder", Kind::kText}, {"stateFilePath", Kind::kText}, {"subpieceSize", Kind::kInt},
      {"streamShuffleWindowSize", Kind::kInt}, {"maximumPeersToServe", Kind::kInt},
      {"downloadRateLimit", Kind::kInt}, {"uploadRateLimit", Kind::kInt}, {"maximumFilesToKeep", Kind::kInt},
      {"maximumMbToKeep", Kind::kInt}, {"maximumCallTimeout", Kind::kDuration},
      {"maximumCallTimeoutSecs", Kind::kInt}, {"reportAvailabilityInterval", Kind::kDuration},
      {"reportAvailabilityIntervalSecs", Kind::kInt}, {"maximumNumberOfCallRetries", Kind::kInt},
      {"maximumErrorDelay", Kind::kDuration}, {"maximumErrorDelaySecs", Kind::kInt},
      {"numberOfDownloadFromPeerWorkers", Kind::kInt}, {"numberOfDownloadFromTrackerWorkers", Kind::kInt},
      {"numberOfDownloadToRecalculate", Kind::kInt}, {"skipChecksumVerification", Kind::kBool},
      {"watchFolderScanInterval", Kind::kDuration}, {"watchFolderScanIntervalMillis", Kind::kInt},
      {"httpClientMaxConnections", Kind::kInt}, {"joinKey", Kind::kText}, {"testFolderPath", Kind::kText},
      {"certificatesFolderPath", Kind::kText}, {"logLevel", Kind::kText}, {"profilingEnabled", Kind::kBool},
      {"deleteFileWait", Kind::kDuration}, {"deleteFileWaitSecs", Kind::kInt},
      {"defaultDockerRepositoryKey", Kind::kText}, {"http", Kind::kBool}, {"forceTls", Kind::kBool},
      {"rewrite", Kind::kRewrite}, {"serviceLog", Kind::kLog}, {"trafficLog", Kind::kLog},
      {"requestLog", Kind::kLog}, {"metricsLog", Kind::kLog}};
  return *kinds;
}

const std::map<std::string, Kind>& LogKinds() {
  static const auto* kinds = new std::map<std::string, Kind>{
      {"logFileName", Kind::kText}, {"maxSizeInMb", Kind::kInt}, {"maxAmountOfFiles", Kind::kInt},
      {"MaxAgeInDays", Kind::kInt}, {"shouldCompress", Kind::kBool}, {"consoleOut", Kind::kBool},
      {"rotationIntervalSeconds", Kind::kInt}};
  return *kinds;
}

bool IsNullNode(const YAML::Node& n) {
  return n.IsNull() || (n.IsScalar() && n.Tag() == "?" && (n.Scalar() == "~" || n.Scalar() == "null"));
}
bool Plain(const YAML::Node& n) { return n.Tag() == "?"; }

bool IsPlainInt(const YAML::Node& n) {
  if (!n.IsScalar() || !Plain(n)) return false;
  const std::string& s = n.Scalar();
  size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}
bool IsPlainNumber(const YAML::Node& n) {
  if (IsPlainInt(n)) return true;
  if (!n.IsScalar() || !Plain(n)) return false;
  char* end = nullptr;
  const std::string& s = n.Scalar();
  std::strtod(s.c_str(), &end);
  return !s.empty() && end == s.c_str() + s.size();
}
bool IsPlainBool(const YAML::Node& n) {
  static const std::array<std::string_view, 12> kWords = {"true", "True", "TRUE", "false", "False", "FALSE",
                                                          "yes", "Yes", "no", "No", "on", "off"};
  if (!n.IsScalar() || !Plain(n)) return false;
  for (auto w : kWords) {
    if (n.Scalar() == w) return true;
  }
  return false;
}

std::string Describe(const YAML::Node& n) {
  if (n.IsMap()) return "!!map";
  if (n.IsSequence()) return "!!seq";
  if (!Plain(n)) return "!!str `" + n.Scalar() + "`";
  if (IsPlainInt(n)) return "!!int `" + n.Scalar() + "`";
  if (IsPlainNumber(n)) return "!!float `" + n.Scalar() + "`";
  if (IsPlainBool(n)) return "!!bool `" + n.Scalar() + "`";
  return "!!str `" + n.Scalar() + "`";
}

class StrictReader {
 public:
  void Check(const YAML::Node& n, Kind kind) {
    if (IsNullNode(n)) return;
    switch (kind) {
      case Kind::kText:
        if (!n.IsScalar()) Refuse(n, "string");
        return;
      case Kind::kInt:
        if (!IsPlainInt(n)) Refuse(n, "int");
        return;
      case Kind::kBool:
        if (!IsPlainBool(n)) Refuse(n, "bool");
        return;
      case Kind::kDuration:
        // A plain number is no duration for a typed decoder, however lenient
        // the holder is.
        if (!n.IsScalar() || IsPlainNumber(n) || !zv::format::ParseDuration(n.Scalar())) Refuse(n, "time.Duration");
        return;
      case Kind::kLog:
        CheckMapping(n, LogKinds(), "config.GenericLogConfigAdapter");
        return;
      case Kind::kRewrite:
        if (!n.IsSequence()) {
          Refuse(n, "[]config.RawTranslator");
          return;
        }
        for (const auto& rule : n) {
          CheckMapping(rule, {{"from", Kind::kText}, {"to", Kind::kText}}, "config.RawTranslator");
          if (rule.IsMap()) {
            RawTranslator t;
            if (rule["from"] && rule["from"].IsScalar()) t.From = rule["from"].Scalar();
            if (rule["to"] && rule["to"].IsScalar()) t.To = rule["to"].Scalar();
            rewrite_.push_back(std::move(t));
          }
        }
        return;
    }
  }

  void CheckMapping(const YAML::Node& n, const std::map<std::string, Kind>& kinds, const char* type) {
    if (IsNullNode(n)) return;
    if (!n.IsMap()) {
      Refuse(n, type);
      return;
    }
    for (const auto& kv : n) {
      if (!kv.first.IsScalar()) continue;
      auto it = kinds.find(kv.first.Scalar());
      if (it != kinds.end()) Check(kv.second, it->second);
    }
  }

  zv::Result<std::vector<RawTranslator>> Read(const std::string& text) {
    YAML::Node root;
    try {
      root = YAML::Load(text);
    } catch (const YAML::Exception& e) {
      return zv::Fail(zv::Error(std::string("yaml: ") + e.what()));
    }
    if (root && !IsNullNode(root)) {
      if (!root.IsMap()) {
        Refuse(root, "config.P2p");
      } else if (auto p2p = root["p2p"]; p2p && !IsNullNode(p2p)) {
        if (!p2p.IsMap()) {
          Refuse(p2p, "config.PeerYml");
        } else if (auto peer = p2p["peer"]; peer) {
          CheckMapping(peer, PeerKinds(), "config.ActualClientConfig");
        }
      }
    }
    if (!errors_.empty()) return zv::Fail(zv::Error("yaml: unmarshal errors:" + errors_));
    return std::move(rewrite_);
  }

 private:
  void Refuse(const YAML::Node& n, const char* type) {
    errors_ += zv::format::Sprintf("\n  line %d: cannot unmarshal %s into %s", n.Mark().line + 1, Describe(n), type);
  }
  std::string errors_;
  std::vector<RawTranslator> rewrite_;
};


class ClientConfigView final : public ClientConfig {
 public:
  ClientConfigView(ActualClientConfig raw, std::shared_ptr<const commons::home::ZorvikServiceHome> home)
      : c_(std::move(raw)), home_(std::move(home)) {}

  std::shared_ptr<ClientConfig> Clone() const override { return std::make_shared<ClientConfigView>(c_, home_); }

  // CommonConfig
  std::string GetAccessUrl() const override {
    return OrDefault(c_.AccessUrl,
                     zv::format::Sprintf("http://%s/access", ReplacePortInTrackerUrl(GetTrackerUrl(), "8082")));
  }
  commons::log::FileConfig GetApplicationLogConfig() const override { return c_.ServiceLog.AsFileConfig(); }
  std::string GetDepotrixUrl() const override {
    return OrDefault(c_.DepotrixUrl,
                     zv::format::Sprintf("http://%s/depotrix", ReplacePortInTrackerUrl(GetTrackerUrl(), "8081")));
  }
  std::int64_t GetHttpClientMaxConnections() const override { return OrDefault(c_.HttpClientMaxConnections, 50); }
  std::string GetJoinKey() const override { return c_.JoinKey; }
  commons::log::LoggerLevel GetLogLevel() const override { return OrDefault(c_.LogLevel, "info"); }
  std::int64_t GetMaximumPeersToServe() const override {
    return OrDefault(c_.MaximumPeersToServe, 8 * OrDefault(c_.NumberOfDownloadFromPeerWorkers, 5));
  }
  commons::log::FileConfig GetMetricsLogConfig() const override { return c_.MetricsLog.AsFileConfig(); }
  commons::log::FileConfig GetRequestLogConfig() const override { return c_.RequestLog.AsFileConfig(); }
  std::int64_t GetSubpieceSize() const override { return OrDefault(c_.SubpieceSize, 524288); }
  commons::log::FileConfig GetTrafficLogConfig() const override { return c_.TrafficLog.AsFileConfig(); }
  std::int64_t GetUploadRateLimit() const override { return c_.UploadRateLimit; }

  // ClientConfig
  std::string GetAccessRootCertificate() const override { return c_.AccessRootCertificate; }
  std::string GetCertificatesFolderPath() const override {
    return OrDefault(c_.CertificatesFolderPath, Under(home_ ? home_->SecurityDir() : "", "certificates"));
  }
  std::string GetDefaultDockerRepositoryKey() const override {
    return OrDefault(c_.DefaultDockerRepositoryKey, "docker-local");
  }
  nanoseconds GetDeleteFileWait() const override {
    return Twin<std::chrono::seconds>(c_.DeleteFileWait, c_.DeleteFileWaitSecs, 5);
  }
  std::int64_t GetDownloadRateLimit() const override { return c_.DownloadRateLimit; }
  std::int64_t GetDownloadsToRecalculateFactor() const override { return OrDefault(c_.NumberOfDownloadToRecalculate, 5); }
  bool GetForceTls() const override { return c_.ForceTls; }
  std::int64_t GetGrpcPort() const override { return OrDefault(c_.Port, 8088); }
  bool GetHttp() const override { return c_.Http; }
  std::int64_t GetHttpPort() const override { return OrDefault(c_.HttpPort, 8089); }
  std::int64_t GetHttpMaxWorkerThreads() const override { return OrDefault(c_.HttpMaxWorkerThreads, 512); }
  std::int64_t GetHttpBodyIdleTimeoutSecs() const override { return OrDefault(c_.HttpBodyIdleTimeoutSecs, 300); }
  std::int64_t GetHttpMaxSpoolBytes() const override { return OrDefault(c_.HttpMaxSpoolBytes, 1ll << 30); }
  nanoseconds GetMaximumCallTimeout() const override {
    return Twin<std::chrono::seconds>(c_.MaximumCallTimeout, c_.MaximumCallTimeoutSecs, 30);
  }
  nanoseconds GetMaximumErrorDelay() const override {
    return Twin<std::chrono::seconds>(c_.MaximumErrorDelay, c_.MaximumErrorDelaySecs, 5);
  }
  nanoseconds GetTrackerOutageTimeout() const override {
    return Twin<std::chrono::seconds>(c_.TrackerOutageTimeout, c_.TrackerOutageTimeoutSecs, 30);
  }
  std::int64_t GetMaximumFilesToKeep() const override { return OrDefault(c_.MaximumFilesToKeep, 50); }
  std::int64_t GetMaximumMBToKeep() const override { return OrDefault(c_.MaximumMbToKeep, 51200); }
  std::int64_t GetMaximumNumberOfCallRetries() const override { return OrDefault(c_.MaximumNumberOfCallRetries, 100); }
  std::int64_t GetNumberOfDownloadFromPeerWorkers() const override {
    return OrDefault(c_.NumberOfDownloadFromPeerWorkers, 5);
  }
  std::int64_t GetNumberOfDownloadFromTrackerWorkers() const override {
    return OrDefault(c_.NumberOfDownloadFromTrackerWorkers, 2);
  }
  bool GetProfilingEnabled() const override { return c_.ProfilingEnabled; }
  nanoseconds GetReportAvailabilityInterval() const override {
    return Twin<std::chrono::seconds>(c_.ReportAvailabilityInterval, c_.ReportAvailabilityIntervalSecs, 5);
  }
  std::vector<RawTranslator> GetRewrite() const override { return c_.Rewrite; }
  std::string GetSelfGrpcAddress() const override { return c_.SelfGrpcAddress; }
  std::string GetSelfHttpAddress() const override { return c_.SelfHttpAddress; }
  bool GetSkipChecksumVerification() const override { return c_.SkipChecksumVerification; }
  std::string GetStateFilePath() const override { return OrDefault(c_.StateFilePath, Under(DataDir(), "state")); }
  std::int64_t GetStreamShuffleWindowSize() const override { return OrDefault(c_.StreamShuffleWindowSize, 80); }
  std::string GetSystemYamlPath() const override { return home_ ? home_->SystemConfigFile() : ""; }
  std::string GetTestFolderPath() const override { return OrDefault(c_.TestFolderPath, Under(DataDir(), "test")); }
  std::string GetTrackerInitialConnectionUrl() const override {
    return OrDefault(c_.TrackerInitialConnectionUrl, ReplacePortInTrackerUrl(GetTrackerUrl(), "8850"));
  }
  std::string GetTrackerUrl() const override { return OrDefault(c_.TrackerUrl, "localhost:8852"); }
  std::string GetWatchFolder() const override { return OrDefault(c_.WatchFolder, Under(DataDir(), "watch")); }
  nanoseconds GetWatchFolderScanInterval() const override {
    return Twin<std::chrono::milliseconds>(c_.WatchFolderScanInterval, c_.WatchFolderScanIntervalMillis, 400);
  }
  void SetSelfGrpcAddress(std::string address) override { c_.SelfGrpcAddress = std::move(address); }
  void SetSelfHttpAddress(std::string address) override { c_.SelfHttpAddress = std::move(address); }
  const ActualClientConfig& Raw() const override { return c_; }

 private:
  std::string DataDir() const { return home_ ? home_->DataDir() : ""; }
  static std::string Under(const std::string& dir, const char* name) { return dir.empty() ? name : dir + "/" + name; }

  ActualClientConfig c_;
  std::shared_ptr<const commons::home::ZorvikServiceHome> home_;
};

bool IsLocalhost(const std::string& ip) {
  return ip == "::1" || ip == "<nil>" || ip == "[::1]" || ip == "127.0.0.1" || ip == "localhost";
}

zv::Result<std::string> ResolveIp(const zv::Context& ctx, commons::log::Logger& logger, const FindIpFunc& find_ip,
                                  const InterfaceAddressesFunc& interfaces) {
  auto seen = find_ip(ctx);
  if (!seen) return zv::Fail(zv::Errorf("Couldn't resolve self ip from tracker or user config %+v", seen.error()));
  std::string ip = ExtractIp(*seen);
  if (!IsLocalhost(ip)) return ip;
  logger.Infofc(ctx, "Got localhost address from tracker, attempting to find ip locally");
  auto local = interfaces();
  if (!local) return zv::Fail(zv::Errorf("Couldn't get network interfaces %+v", local.error()));
  for (const auto& addr : *local) {
    if (!IsLocalhost(addr)) return addr;
  }
  return zv::Fail(zv::Error("Couldn't resolve ip address"));
}

}  // namespace

std::shared_ptr<ClientConfig> NewClientConfig(ActualClientConfig raw,
                                              std::shared_ptr<const commons::home::ZorvikServiceHome> home) {
  return std::make_shared<ClientConfigView>(std::move(raw), std::move(home));
}

std::string ReplacePortInTrackerUrl(const std::string& tracker_url, const std::string& port) {
  const auto colon = tracker_url.find(':');
  if (colon == std::string::npos) return tracker_url;
  const std::string host = tracker_url.substr(0, colon);
  const std::string rest = tracker_url.substr(colon + 1);
  const auto slash = rest.find('/');
  if (slash == std::string::npos) return host + ":" + port;
  return host + ":" + port + "/" + rest.substr(slash + 1);
}

zv::Result<std::shared_ptr<ClientConfig>> Parse(const zv::Context& ctx,
                                                std::shared_ptr<const commons::home::ZorvikServiceHome> home,
                                                commons::log::Logger& logger) {
  const std::string path = home->SystemConfigFile();
  auto holder = sc::Load(path);
  if (!holder) return zv::Fail(zv::Errorf("Error loading peer configuration %v", holder.error()));
  P2p wrapper;
  if (auto st = (*holder)->Unmarshal(sc::Bind(wrapper, P2pFields())); !st) {
    return zv::Fail(zv::Errorf("Error unmarshal peer configuration %v", st.error()));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    logger.Warningfc(ctx, "Couldn't read system.yaml file thus failed to read rewrite rules %v",
                     zv::Error(std::strerror(errno)));
  } else {
    std::stringstream text;
    text << in.rdbuf();
    auto rewrite = StrictReader().Read(text.str());
    if (!rewrite) return zv::Fail(zv::Errorf("Error parsing system yaml with standard lib %v", rewrite.error()));
    wrapper.p2p.peer.Rewrite = std::move(*rewrite);
  }
  return NewClientConfig(std::move(wrapper.p2p.peer), std::move(home));
}

std::string ExtractIp(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 >= address.size()) return address;
  // A bare IPv6 address ("::1") carries no port; a port follows "]" or a
  // host without other colons.
  if (address.find(':') != colon && (colon == 0 || address[colon - 1] != ']')) return address;
  const char next = address[colon + 1];
  if (next < '0' || next > '9') return address;
  return address.substr(0, colon);
}

InterfaceAddressesFunc SystemInterfaceAddresses() {
  return []() -> zv::Result<std::vector<std::string>> {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return zv::Fail(zv::Error(std::strerror(errno)));
    std::vector<std::string> out;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
      if (it->ifa_addr == nullptr) continue;
      if (it->ifa_addr->sa_family == AF_INET) {
        char buf[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, buf, sizeof buf);
        out.emplace_back(buf);
      } else if (it->ifa_addr->sa_family == AF_INET6) {
        out.emplace_back("<nil>");  // no IPv4 form
      }
    }
    freeifaddrs(list);
    return out;
  };
}

zv::Status UpdateDefaultIps(const zv::Context& ctx, commons::log::Logger& logger, ClientConfig& cfg,
                            const FindIpFunc& find_ip, const InterfaceAddressesFunc& interfaces) {
  struct Own {
    const char* name;
    std::string current;
    std::int64_t port;
    void (ClientConfig::*set)(std::string);
  };
  const Own owns[] = {{"http", cfg.GetSelfHttpAddress(), cfg.GetHttpPort(), &ClientConfig::SetSelfHttpAddress},
                      {"grpc", cfg.GetSelfGrpcAddress(), cfg.GetGrpcPort(), &ClientConfig::SetSelfGrpcAddress}};
  for (const auto& own : owns) {
    if (!own.current.empty()) continue;
    auto ip = ResolveIp(ctx, logger, find_ip, interfaces);
    if (!ip) return zv::Fail(ip.error());
    std::string address = zv::format::Sprintf("%s:%d", ExtractIp(*ip), own.port);
    logger.Infofc(ctx, "Setting peer self %s address to %s", own.name, address);
    (cfg.*own.set)(std::move(address));
  }
  return {};
}

}  // namespace zv::p2p::client::config
