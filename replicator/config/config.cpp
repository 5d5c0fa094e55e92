#include "replicator/config/config.h"

#include <yaml-cpp/yaml.h>

#include <cctype>
#include <charconv>
#include <climits>
#include <fstream>
#include <mutex>

#include "platform/format/format.h"
#include "replicator/log/log.h"

namespace zv::replicator::config {

namespace sysconfig = zv::commons::sysconfig;

namespace {

// The connection file is a few lines; anything much larger is not one.
constexpr std::size_t kMaxDtxFileBytes = 1 << 20;

zv::Result<std::string> ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return zv::Fail(zv::Errorf("can't read content of file %s", path));
  std::string text;
  char buf[8192];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxDtxFileBytes) return zv::Fail(zv::Errorf("can't read content of file %s", path));
  }
  if (in.bad()) return zv::Fail(zv::Errorf("can't read content of file %s", path));
  return text;
}

zv::Error SyntaxError(std::string_view text) { return zv::Errorf("parsing %q: invalid syntax", text); }

zv::Result<std::int64_t> ParseInt64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return zv::Fail(SyntaxError(text));
  for (char c : digits) {
    if (c < '0' || c > '9') return zv::Fail(SyntaxError(text));
  }
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  const std::uint64_t limit = negative ? std::uint64_t(INT64_MAX) + 1 : std::uint64_t(INT64_MAX);
  if (ec != std::errc() || ptr != digits.data() + digits.size() || value > limit) {
    return zv::Fail(zv::Errorf("parsing %q: value out of range", text));
  }
  return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

zv::Result<int> ParseInt(std::string_view text) {
  auto v = ParseInt64(text);
  if (!v) return zv::Fail(v.error());
  if (*v < INT_MIN || *v > INT_MAX) return zv::Fail(zv::Errorf("parsing %q: value out of range", text));
  return static_cast<int>(*v);
}

zv::Result<bool> ParseBool(std::string_view text) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (auto t : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == t) return false;
  }
  return zv::Fail(SyntaxError(text));
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Whether `url` reads as a URL reference: no control characters or blanks,
// every "%" followed by two hexadecimal digits, a scheme before the first
// ":" when the text has one ahead of any "/", and a numeric port. The empty
// text is accepted.
bool ParsesAsUrl(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (c < 0x20 || c == 0x7f || c == ' ') return false;
    if (c == '%' && (i + 2 >= url.size() || !IsHex(url[i + 1]) || !IsHex(url[i + 2]))) return false;
  }
  const auto colon = url.find(':');
  const auto slash = url.find('/');
  std::string_view rest = url;
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    const std::string_view scheme = url.substr(0, colon);
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
    for (char c : scheme) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    rest = url.substr(colon + 1);
  }
  if (!rest.starts_with("//")) return true;
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port;
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) return false;
    if (!after.empty()) port = after.substr(1);
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    port = authority.substr(c + 1);
  }
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

class UnifiedReplicatorInternalConfig final : public ReplicatorInternalConfig {
 public:
  UnifiedReplicatorInternalConfig(std::shared_ptr<sysconfig::Holder> holder, std::string etc_dir,
                                  std::string data_dir)
      : holder_(std::move(holder)), etc_dir_(std::move(etc_dir)), data_dir_(std::move(data_dir)) {}

  std::string GetAuthProvider() const override {
    return Text("replicator.authProvider") == "None" ? "" : "depo";
  }
  std::string GetBlobStoreDiskPath() const override { return data_dir_ + "/blobstore"; }
  std::string GetBlobStoreType() const override { return Text("replicator.blobStoreType"); }
  std::string GetExternalURL() const override {
    std::string url = Text("replicator.externalUrl");
    return url.empty() ? GetInternalURL() : url;
  }
  std::string GetHomeEtc() const override { return etc_dir_; }
  int GetInternalPort() const override {
    return Port("replicator.port", "Illegal port: ");
  }
  std::string GetInternalURL() const override {
    std::string url = Text("replicator.internalUrl");
    return url.empty() ? "http://localhost:" + std::to_string(GetInternalPort()) : url;
  }
  std::string GetJoinKey() const override {
    auto key = holder_->GetJoinKey();
    if (!key) {
      log::Get()->Errorf("%v", key.error());
      return "";
    }
    return *key;
  }
  std::string GetLogLevel() const override { return Text("replicator.logging.application.level"); }
  int GetMaxConnectionsPerHostInternalClient() const override {
    auto v = ParseInt(Text("replicator.max.connections.per.host.internal.client"));
    return v ? *v : 0;
  }
  int GetP2pTrackerInternalPort() const override {
    return Port("replicator.p2p.tracker.internal.port", "Illegal port: ");
  }
  std::string GetProfilingListenHost() const override {
    std::string host = Text("replicator.profiling.allowedHost");
    return host == "all" ? "" : host;
  }
  int GetProfilingListenPort() const override {
    return Port("replicator.profiling.port", "Illegal profiling port: ");
  }
  std::string GetRouterUrl() const override {
    return Text("router.enabled") == "true" ? holder_->GetRouterBaseUrl() : "";
  }
  std::string GetServiceId() const override {
    std::lock_guard lock(mu_);
    return service_id_;
  }
  std::int64_t GetSizeOfBulkSendingBytes() const override {
    const std::string v = Text("replicator.size.of.bulk.sending.bytes");
    auto size = ParseInt64(v);
    if (!size) log::Fatal("Error reading configuration size.of.bulk.sending.bytes: ", v, size.error());
    // A bulk of no bytes would never move a part.
    if (*size <= 0) {
      log::Fatal("Error reading configuration size.of.bulk.sending.bytes: ", v,
                 zv::Error("the size must be above 0"));
    }
    return *size;
  }
  int GetServerMaxWorkerThreads() const override {
    return Positive("replicator.server.maxWorkerThreads", 1, "server.maxWorkerThreads must be a positive integer");
  }
  std::int64_t GetServerMaxSpoolBytes() const override {
    auto size = ParseInt64(Text("replicator.server.maxSpoolBytes"));
    if (!size || *size <= 0) log::Fatal("server.maxSpoolBytes must be a positive integer");
    return *size;
  }
  int GetServerBodyIdleTimeoutSecs() const override {
    return Positive("replicator.server.bodyIdleTimeoutSecs", 1,
                    "server.bodyIdleTimeoutSecs must be a positive integer");
  }
  int GetTrafficEventsChannelSize() const override {
    return Positive("replicator.logging.traffic.eventsChannelSize", 1,
                    "TrafficEventsChannelSize must be a positive integer");
  }
  bool GetTrafficLogCompress() const override {
    auto v = ParseBool(Text("replicator.logging.traffic.compress"));
    if (!v) log::Fatal("Could not parse value of TrafficLogCompress configuration", v.error());
    return *v;
  }
  int GetTrafficLogIntervalSecs() const override {
    return Positive("replicator.logging.traffic.intervalSecs", 1, "TrafficLogIntervalSecs must be a positive integer");
  }
  int GetTrafficLogMaxFileSizeMb() const override {
    return Positive("replicator.logging.traffic.maxFileSizeMb", 1,
                    "TrafficLogMaxFileSizeMb must be a positive integer");
  }
  int GetTrafficLogMaxFiles() const override {
    return Positive("replicator.logging.traffic.maxFiles", 1, "TrafficLogMaxFiles must be a positive integer");
  }
  int GetTrafficLogRotationIntervalSecs() const override {
    return Positive("replicator.logging.traffic.rotationIntervalSecs", 0,
                    "TrafficLogRotationIntervalSecs must be a positive integer");
  }
  std::string GetTxDir() const override { return data_dir_ + "/tx"; }
  std::int64_t GetTxDirCleanUpAgeInSeconds() const override {
    return Int64("replicator.txDir.cleanUpAgeSecs", "Error reading configuration txDirCleanUpAgeInSeconds: ");
  }
  std::int64_t GetTxDirCleanUpIntervalInSeconds() const override {
    return Int64("replicator.txDir.cleanUpIntervalSecs", "Error reading configuration txDirCleanUpIntervalInSeconds: ");
  }
  zv::Status InitInternalConfig() override { return zv::Ok(); }
  bool IsP2pTrackerEnabled() const override {
    auto v = ParseBool(Text("replicator.p2p.tracker.enabled"));
    if (!v) log::Fatal("Error reading configuration p2p.tracker.enabled: ", false, v.error());
    return *v;
  }
  bool IsProfilingEnabled() const override {
    const std::string t = Text("replicator.profiling.enabled");
    auto v = ParseBool(t);
    if (!v) log::Fatal("Could not parse value of profilingDisabled configuration: ", t, v.error());
    return *v;
  }
  bool IsSkipVerifyCertificate() const override {
    const std::string t = Text("replicator.tls.skipVerifyCertificate");
    auto v = ParseBool(t);
    if (!v) log::Fatal("Could not parse value of skipVerifyCertificate configuration: ", t, v.error());
    return *v;
  }
  void SetServiceId(std::string id) override {
    std::lock_guard lock(mu_);
    service_id_ = std::move(id);
  }

 private:
  std::string Text(std::string_view key) const { return holder_->GetStringOrDefault(key, ""); }
  int Positive(std::string_view key, int minimum, std::string_view message) const {
    auto v = ParseInt(Text(key));
    if (!v || *v < minimum) log::Fatal(message);
    return *v;
  }
  int Port(std::string_view key, std::string_view message) const {
    const std::string t = Text(key);
    auto v = ParseInt(t);
    if (!v) log::Fatal(message, t, v.error());
    return *v;
  }
  std::int64_t Int64(std::string_view key, std::string_view message) const {
    const std::string t = Text(key);
    auto v = ParseInt64(t);
    if (!v) log::Fatal(message, t, v.error());
    return *v;
  }

  std::shared_ptr<sysconfig::Holder> holder_;
  const std::string etc_dir_;
  const std::string data_dir_;
  mutable std::mutex mu_;
  std::string service_id_;  // guarded by mu_
};

class UnifiedConfig final : public AppConfig {
 public:
  UnifiedConfig(std::shared_ptr<DtxConfig> dtx, std::shared_ptr<ReplicatorInternalConfig> internal)
      : dtx_(std::move(dtx)), internal_(std::move(internal)) {}
  std::shared_ptr<DtxConfig> GetDtxConfig() const override { return dtx_; }
  std::shared_ptr<ReplicatorInternalConfig> GetReplicatorInternalConfig() const override { return internal_; }

 private:
  std::shared_ptr<DtxConfig> dtx_;
  std::shared_ptr<ReplicatorInternalConfig> internal_;
};

void Validate(const DtxConfig& dtx, const ReplicatorInternalConfig& internal) {
  const std::string type = internal.GetBlobStoreType();
  if (type != "fs" && type != "depo") log::Fatalf("Configuration validation error: %v", "blobStoreType value is illegal");
  if (type == "depo" && (dtx.GetBaseUrl().empty() || dtx.GetAccessToken().empty())) {
    log::Fatalf("Configuration validation error: %v",
                "Depotrix baseUrl or accessToken value was not provided or too short");
  }
  if (!ParsesAsUrl(dtx.GetBaseUrl())) log::Fatalf("Configuration validation error: %v", "Depotrix baseUrl is invalid");
  if (!ParsesAsUrl(internal.GetInternalURL())) log::Fatalf("Configuration validation error: %v", "internalUrl is invalid");
  if (!ParsesAsUrl(internal.GetExternalURL())) log::Fatalf("Configuration validation error: %v", "externalUrl is invalid");
  if (internal.GetAuthProvider().empty()) log::Get()->Error("No authentication provider was set");
}

// Calls every getter whose conversion is fatal, so that a bad value ends
// the process at start rather than later under a running transfer.
void CheckConversions(const ReplicatorInternalConfig& c) {
  (void)c.GetInternalPort();
  (void)c.GetTrafficLogMaxFileSizeMb();
  (void)c.GetTrafficLogMaxFiles();
  (void)c.GetTrafficLogRotationIntervalSecs();
  (void)c.GetTrafficLogCompress();
  (void)c.GetTrafficLogIntervalSecs();
  (void)c.GetTrafficEventsChannelSize();
  (void)c.IsSkipVerifyCertificate();
  (void)c.GetProfilingListenPort();
  (void)c.IsProfilingEnabled();
  (void)c.GetTxDirCleanUpAgeInSeconds();
  (void)c.GetTxDirCleanUpIntervalInSeconds();
  (void)c.GetSizeOfBulkSendingBytes();
  (void)c.GetServerMaxWorkerThreads();
  (void)c.GetServerBodyIdleTimeoutSecs();
  (void)c.GetServerMaxSpoolBytes();
  (void)c.IsP2pTrackerEnabled();
  (void)c.GetP2pTrackerInternalPort();
}

}  // namespace

zv::Result<DtxFileContent> ParseDtxFile(std::string_view text) {
  DtxFileContent out;
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    if (!root || root.IsNull()) return out;
    if (!root.IsMap()) return zv::Fail(zv::Error("the connection file is not a mapping"));
    auto field = [&](const char* key, std::string& dst) -> zv::Status {
      const YAML::Node n = root[key];
      if (!n || n.IsNull()) return zv::Ok();
      if (!n.IsScalar()) return zv::Fail(zv::Errorf("%s is not a text", key));
      dst = n.Scalar();
      return zv::Ok();
    };
    for (auto [key, dst] : {std::pair{"baseUrl", &out.BaseUrl}, std::pair{"accessToken", &out.AccessToken},
                            std::pair{"dtxNodeId", &out.DtxNodeId}}) {
      if (auto st = field(key, *dst); !st) return zv::Fail(st.error());
    }
  } catch (const YAML::Exception& e) {
    return zv::Fail(zv::Error(e.what()));
  }
  return out;
}

std::shared_ptr<FileBasedDtxConfig> FileBasedDtxConfig::Load(const std::string& path, const utils::Sleeper& sleep) {
  log::Get()->Debugf("reading content from file: %s", path);
  utils::WaitForFile(path, sleep);
  auto text = ReadFileText(path);
  if (!text) log::Fatalf("Can't load config from file %v", text.error());
  auto content = ParseDtxFile(*text);
  if (!content) log::Fatalf("can't unmarshal yaml: %v", content.error());
  return std::make_shared<FileBasedDtxConfig>(path, std::move(*content));
}

std::string FileBasedDtxConfig::GetAccessToken() const {
  std::shared_lock lock(mu_);
  return content_.AccessToken;
}
std::string FileBasedDtxConfig::GetBaseUrl() const {
  std::shared_lock lock(mu_);
  return content_.BaseUrl;
}
std::string FileBasedDtxConfig::GetNodeId() const {
  std::shared_lock lock(mu_);
  return content_.DtxNodeId;
}

zv::Status FileBasedDtxConfig::Reload() {
  auto text = ReadFileText(config_path_);
  if (!text) return zv::Fail(zv::Errorf("can't load depotrix config from file %w", text.error()));
  auto content = ParseDtxFile(*text);
  if (!content) return zv::Fail(zv::Errorf("can't unmarshal yaml: %w", content.error()));
  {
    std::unique_lock lock(mu_);
    content_ = std::move(*content);
  }
  log::Get()->Info("replicator depotrix config has been refreshed successfully");
  return zv::Ok();
}

std::map<std::string, sysconfig::Value> DefaultValues() {
  return {
      {"replicator.blobStoreType", std::string("depo")},
      {"replicator.port", std::string("8048")},
      {"replicator.authProvider", std::string("depo")},
      {"replicator.logging.application.level", std::string("info")},
      {"replicator.logging.traffic.maxFileSizeMb", std::string("25")},
      {"replicator.logging.traffic.maxFiles", std::string("10")},
      {"replicator.logging.traffic.rotationIntervalSecs", std::string("0")},
      {"replicator.logging.traffic.compress", std::string("true")},
      {"replicator.logging.traffic.intervalSecs", std::string("3")},
      {"replicator.logging.traffic.eventsChannelSize", std::string("1000")},
      {"replicator.tls.skipVerifyCertificate", std::string("false")},
      {"replicator.profiling.port", std::string("8041")},
      {"replicator.profiling.enabled", std::string("true")},
      {"replicator.profiling.allowedHost", std::string("localhost")},
      {"replicator.txDir.cleanUpAgeSecs", std::string("2592000")},
      {"replicator.txDir.cleanUpIntervalSecs", std::string("3600")},
      {"replicator.max.connections.per.host.internal.client", std::string("50")},
      {"replicator.size.of.bulk.sending.bytes", std::string("8000000")},
      {"replicator.server.maxWorkerThreads", std::string("512")},
      {"replicator.server.bodyIdleTimeoutSecs", std::string("300")},
      {"replicator.server.maxSpoolBytes", std::string("4294967296")},
      {"replicator.p2p.tracker.enabled", std::string("false")},
      {"replicator.p2p.tracker.internal.port", std::string("8851")},
      {"router.enabled", std::string("true")},
  };
}

std::shared_ptr<ReplicatorInternalConfig> NewUnifiedReplicatorInternalConfig(std::shared_ptr<sysconfig::Holder> holder,
                                                                             std::string etc_dir, std::string data_dir) {
  return std::make_shared<UnifiedReplicatorInternalConfig>(std::move(holder), std::move(etc_dir), std::move(data_dir));
}

std::shared_ptr<AppConfig> NewAppConfig(const std::string& etc_dir, const std::string& data_dir,
                                        const std::string& system_config_path, const utils::Sleeper& sleep) {
  auto holder = sysconfig::Load(system_config_path, {sysconfig::WithDefaultValues(DefaultValues())});
  if (!holder) log::Fatal("Could not load configuration", holder.error());
  auto dtx = FileBasedDtxConfig::Load(etc_dir + "/" + std::string(kDtxConfigFileName), sleep);
  auto internal = NewUnifiedReplicatorInternalConfig(*holder, etc_dir, data_dir);
  Validate(*dtx, *internal);
  CheckConversions(*internal);
  return std::make_shared<UnifiedConfig>(std::move(dtx), std::move(internal));
}

}  // namespace zv::replicator::config
