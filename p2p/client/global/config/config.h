// The peer's settings: the mapping `p2p.peer` of the product home's
// system.yaml, read once at start by Parse. Every peer component reads its
// settings through the getters of ClientConfig, which apply the defaults: an
// absent key and a key set to zero or to an empty text behave the same, and
// a duration key gives way to its integer twin unless it is positive.
//
// The record is written only during start-up (Parse, then the two own
// addresses by UpdateDefaultIps) and only read afterwards: safe to share
// between threads once start-up is over.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commons/home/home.h"
#include "commons/log/logger.h"
#include "p2p/common/bootstrap/bootstrap.h"
#include "p2p/common/config/config.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::p2p::client::config {

using LogBlock = common::bootstrap::GenericLogConfigAdapter;

// A path rewrite rule of the container-registry proxy.
struct RawTranslator {
  std::string From;  // from
  std::string To;    // to
};

// The keys as written; zero and empty where a key is absent.
struct ActualClientConfig {
  std::string TrackerUrl;
  std::string TrackerInitialConnectionUrl;
  std::int64_t Port = 0;
  std::int64_t HttpPort = 0;
  std::int64_t HttpMaxWorkerThreads = 0;
  std::int64_t HttpBodyIdleTimeoutSecs = 0;
  std::int64_t HttpMaxSpoolBytes = 0;
  std::string DepotrixUrl;
  std::string AccessUrl;
  std::string AccessRootCertificate;
  std::string SelfGrpcAddress;
  std::string SelfHttpAddress;
  std::string WatchFolder;
  std::string StateFilePath;
  std::int64_t SubpieceSize = 0;
  std::int64_t StreamShuffleWindowSize = 0;
  std::int64_t MaximumPeersToServe = 0;
  std::int64_t DownloadRateLimit = 0;
  std::int64_t UploadRateLimit = 0;
  std::int64_t MaximumFilesToKeep = 0;
  std::int64_t MaximumMbToKeep = 0;
  std::chrono::nanoseconds MaximumCallTimeout{0};
  std::int64_t MaximumCallTimeoutSecs = 0;
  std::chrono::nanoseconds ReportAvailabilityInterval{0};
  std::int64_t ReportAvailabilityIntervalSecs = 0;
  std::int64_t MaximumNumberOfCallRetries = 0;
  std::chrono::nanoseconds MaximumErrorDelay{0};
  std::int64_t MaximumErrorDelaySecs = 0;
  std::chrono::nanoseconds TrackerOutageTimeout{0};
  std::int64_t TrackerOutageTimeoutSecs = 0;
  std::int64_t NumberOfDownloadFromPeerWorkers = 0;
  std::int64_t NumberOfDownloadFromTrackerWorkers = 0;
  std::int64_t NumberOfDownloadToRecalculate = 0;
  bool SkipChecksumVerification = false;
  std::chrono::nanoseconds WatchFolderScanInterval{0};
  std::int64_t WatchFolderScanIntervalMillis = 0;
  std::int64_t HttpClientMaxConnections = 0;
  std::string JoinKey;
  std::string TestFolderPath;
  std::string CertificatesFolderPath;
  std::string LogLevel;
  bool ProfilingEnabled = false;
  std::chrono::nanoseconds DeleteFileWait{0};
  std::int64_t DeleteFileWaitSecs = 0;
  std::string DefaultDockerRepositoryKey;
  bool Http = false;
  bool ForceTls = false;
  std::vector<RawTranslator> Rewrite;
  LogBlock ServiceLog;
  LogBlock TrafficLog;
  LogBlock RequestLog;
  LogBlock MetricsLog;
};

class ClientConfig : public common::config::CommonConfig {
 public:
  // An independent copy (service home shared: it is immutable).
  virtual std::shared_ptr<ClientConfig> Clone() const = 0;
  virtual std::string GetAccessRootCertificate() const = 0;
  virtual std::string GetCertificatesFolderPath() const = 0;  // <security>/certificates
  virtual std::string GetDefaultDockerRepositoryKey() const = 0;  // "docker-local"
  virtual std::chrono::nanoseconds GetDeleteFileWait() const = 0;  // 5 s
  virtual std::int64_t GetDownloadRateLimit() const = 0;
  virtual std::int64_t GetDownloadsToRecalculateFactor() const = 0;  // 5
  virtual bool GetForceTls() const = 0;
  virtual std::int64_t GetGrpcPort() const = 0;  // 8088
  virtual bool GetHttp() const = 0;
  virtual std::int64_t GetHttpPort() const = 0;  // 8089
  // The HTTP server: the bound of its handler threads (512), and how long a
  // request body may send nothing before its request ends (300 s).
  virtual std::int64_t GetHttpMaxWorkerThreads() const = 0;
  virtual std::int64_t GetHttpBodyIdleTimeoutSecs() const = 0;
  // The bytes the request bodies spooled to disk may hold together.
  virtual std::int64_t GetHttpMaxSpoolBytes() const = 0;
  virtual std::chrono::nanoseconds GetMaximumCallTimeout() const = 0;  // 30 s
  virtual std::chrono::nanoseconds GetMaximumErrorDelay() const = 0;   // 5 s
  virtual std::int64_t GetMaximumFilesToKeep() const = 0;              // 50
  virtual std::int64_t GetMaximumMBToKeep() const = 0;                 // 51200
  virtual std::int64_t GetMaximumNumberOfCallRetries() const = 0;      // 100
  virtual std::int64_t GetNumberOfDownloadFromPeerWorkers() const = 0;     // 5
  virtual std::int64_t GetNumberOfDownloadFromTrackerWorkers() const = 0;  // 2
  virtual bool GetProfilingEnabled() const = 0;
  virtual std::chrono::nanoseconds GetReportAvailabilityInterval() const = 0;  // 5 s
  virtual std::vector<RawTranslator> GetRewrite() const = 0;
  virtual std::string GetSelfGrpcAddress() const = 0;
  virtual std::string GetSelfHttpAddress() const = 0;
  virtual bool GetSkipChecksumVerification() const = 0;
  virtual std::string GetStateFilePath() const = 0;  // <data>/state
  virtual std::int64_t GetStreamShuffleWindowSize() const = 0;  // 80
  virtual std::string GetSystemYamlPath() const = 0;
  virtual std::string GetTestFolderPath() const = 0;  // <data>/test
  // `trackerUrl` with its port replaced by 8850.
  virtual std::string GetTrackerInitialConnectionUrl() const = 0;
  virtual std::string GetTrackerUrl() const = 0;  // "localhost:8852"
  // How long a download goes on without the tracker once none of the peers
  // it knows has a piece it still needs; then it fails (30 s).
  virtual std::chrono::nanoseconds GetTrackerOutageTimeout() const = 0;
  virtual std::string GetWatchFolder() const = 0;  // <data>/watch
  virtual std::chrono::nanoseconds GetWatchFolderScanInterval() const = 0;  // 400 ms
  // Start-up only, before any task reads them.
  virtual void SetSelfGrpcAddress(std::string address) = 0;
  virtual void SetSelfHttpAddress(std::string address) = 0;
  virtual const ActualClientConfig& Raw() const = 0;
};

// The getters over a filled record; `home` may be null in tests (the folder
// defaults are then relative names).
std::shared_ptr<ClientConfig> NewClientConfig(ActualClientConfig raw,
                                              std::shared_ptr<const commons::home::ZorvikServiceHome> home);

// `tracker_url` with the port after its first ":" replaced by `port`; a path
// after the port stays; a URL without ":" comes back unchanged.
std::string ReplacePortInTrackerUrl(const std::string& tracker_url, const std::string& port);

// Reads `p2p.peer` of the home's system.yaml through the configuration
// holder (environment overrides apply), then the same file again strictly
// for the rewrite rules: a duration key must be a text with a unit, an
// integer key a plain number, a boolean a plain true or false. Errors carry
// the start-up messages ("Error loading peer configuration %v", "Error
// unmarshal peer configuration %v", "Error parsing system yaml with standard
// lib %v"); the caller ends the start with them.
zv::Result<std::shared_ptr<ClientConfig>> Parse(const zv::Context& ctx,
                                                std::shared_ptr<const commons::home::ZorvikServiceHome> home,
                                                commons::log::Logger& logger);

// The address from which the tracker sees this peer (its FindIp answer).
using FindIpFunc = std::function<zv::Result<std::string>(const zv::Context&)>;
// This host's interface addresses in the system's order, IPv4 text or
// "<nil>" for an address without an IPv4 form.
using InterfaceAddressesFunc = std::function<zv::Result<std::vector<std::string>>()>;
InterfaceAddressesFunc SystemInterfaceAddresses();

// The text before the last ":" when a digit follows it and it is not part
// of a bare IPv6 address ("::1" stays whole, "[::1]:80" gives "[::1]").
std::string ExtractIp(const std::string& address);

// Fills the HTTP and then the gRPC own address where they are empty: the
// tracker's view of this host, or the first non-loopback interface address
// when the tracker sees a loopback one. Errors carry "Couldn't resolve self
// ip from tracker or user config %+v", "Couldn't get network interfaces %+v"
// or "Couldn't resolve ip address"; the caller ends the start with them.
zv::Status UpdateDefaultIps(const zv::Context& ctx, commons::log::Logger& logger, ClientConfig& cfg,
                            const FindIpFunc& find_ip,
                            const InterfaceAddressesFunc& interfaces = SystemInterfaceAddresses());

}  // namespace zv::p2p::client::config
