// The replicator's settings: the `replicator` keys of system.yaml (read once
// through the configuration holder) and the connection file
// "replicator.depotrix.yaml" that the repository server writes into the
// replicator's etc folder (base URL, access token, node id).
//
// One AppConfig exists per process, built at start and shared by every
// task. The connection settings are the only part that changes afterwards,
// through Reload, under a read-write lock: a reader sees all three old or
// all three new values. Everything here is safe to use from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "commons/sysconfig/sysconfig.h"
#include "platform/core/result.h"
#include "replicator/utils/utils.h"

namespace zv::replicator::config {

inline constexpr std::string_view kDtxConfigFileName = "replicator.depotrix.yaml";

// The connection settings of the repository server.
class DtxConfig {
 public:
  virtual ~DtxConfig() = default;
  virtual std::string GetAccessToken() const = 0;
  virtual std::string GetBaseUrl() const = 0;
  virtual std::string GetNodeId() const = 0;
  // Reads the file again and swaps the three values; on failure the old
  // ones stay and the error is returned. Never ends the process.
  virtual zv::Status Reload() = 0;
};

// The connection file as read.
struct DtxFileContent {
  std::string BaseUrl;      // baseUrl
  std::string AccessToken;  // accessToken
  std::string DtxNodeId;    // dtxNodeId
};

// Parses the connection file's text: a YAML mapping whose other keys are
// ignored; a missing key reads as empty text.
zv::Result<DtxFileContent> ParseDtxFile(std::string_view text);

class FileBasedDtxConfig final : public DtxConfig {
 public:
  // Reads `path`, waiting (every 2 s, without limit) until it exists; a file
  // that cannot be read or parsed is fatal.
  static std::shared_ptr<FileBasedDtxConfig> Load(const std::string& path,
                                                  const utils::Sleeper& sleep = utils::RealSleeper());

  std::string GetAccessToken() const override;
  std::string GetBaseUrl() const override;
  std::string GetNodeId() const override;
  zv::Status Reload() override;

  const std::string& ConfigPath() const { return config_path_; }

  explicit FileBasedDtxConfig(std::string path, DtxFileContent content)
      : config_path_(std::move(path)), content_(std::move(content)) {}

 private:
  const std::string config_path_;
  mutable std::shared_mutex mu_;
  DtxFileContent content_;  // guarded by mu_
};

// The replicator's keys of system.yaml. Each getter reads the holder at
// every call; a value that does not convert is fatal (exit status 1), and
// NewAppConfig calls every such getter once so that this happens at start.
class ReplicatorInternalConfig {
 public:
  virtual ~ReplicatorInternalConfig() = default;
  virtual std::string GetAuthProvider() const = 0;         // "" (none) or "depo"
  virtual std::string GetBlobStoreDiskPath() const = 0;    // <data>/blobstore
  virtual std::string GetBlobStoreType() const = 0;        // "fs" or "depo"
  virtual std::string GetExternalURL() const = 0;
  virtual std::string GetHomeEtc() const = 0;
  virtual int GetInternalPort() const = 0;
  virtual std::string GetInternalURL() const = 0;
  virtual std::string GetJoinKey() const = 0;  // "" while it cannot be read
  virtual std::string GetLogLevel() const = 0;
  virtual int GetMaxConnectionsPerHostInternalClient() const = 0;
  virtual int GetP2pTrackerInternalPort() const = 0;
  virtual std::string GetProfilingListenHost() const = 0;  // "": every interface
  virtual int GetProfilingListenPort() const = 0;
  virtual std::string GetRouterUrl() const = 0;  // "": no router
  virtual std::string GetServiceId() const = 0;
  virtual std::int64_t GetSizeOfBulkSendingBytes() const = 0;  // above 0
  // The REST server: the bound of its handler threads, and how long a
  // request body may send nothing before its request ends.
  virtual int GetServerMaxWorkerThreads() const = 0;    // above 0
  virtual int GetServerBodyIdleTimeoutSecs() const = 0;  // above 0
  // The bytes the request bodies spooled to disk may hold together.
  virtual std::int64_t GetServerMaxSpoolBytes() const = 0;  // above 0
  virtual int GetTrafficEventsChannelSize() const = 0;
  virtual bool GetTrafficLogCompress() const = 0;
  virtual int GetTrafficLogIntervalSecs() const = 0;
  virtual int GetTrafficLogMaxFileSizeMb() const = 0;
  virtual int GetTrafficLogMaxFiles() const = 0;
  virtual int GetTrafficLogRotationIntervalSecs() const = 0;
  virtual std::string GetTxDir() const = 0;  // <data>/tx
  virtual std::int64_t GetTxDirCleanUpAgeInSeconds() const = 0;
  virtual std::int64_t GetTxDirCleanUpIntervalInSeconds() const = 0;
  virtual zv::Status InitInternalConfig() = 0;
  virtual bool IsP2pTrackerEnabled() const = 0;
  virtual bool IsProfilingEnabled() const = 0;
  virtual bool IsSkipVerifyCertificate() const = 0;
  // Set once during start-up, before other tasks read it.
  virtual void SetServiceId(std::string id) = 0;
};

class AppConfig {
 public:
  virtual ~AppConfig() = default;
  virtual std::shared_ptr<DtxConfig> GetDtxConfig() const = 0;
  virtual std::shared_ptr<ReplicatorInternalConfig> GetReplicatorInternalConfig() const = 0;
};

// The internal settings over a loaded holder (NewAppConfig builds one).
std::shared_ptr<ReplicatorInternalConfig> NewUnifiedReplicatorInternalConfig(
    std::shared_ptr<commons::sysconfig::Holder> holder, std::string etc_dir, std::string data_dir);

// The defaults of the replicator's keys, as handed to the holder.
std::map<std::string, commons::sysconfig::Value> DefaultValues();

// Loads system.yaml at `system_config_path`, waits for and reads the
// connection file in `etc_dir`, validates both and checks every key whose
// conversion is fatal. Every failure is a fatal line (exit status 1).
std::shared_ptr<AppConfig> NewAppConfig(const std::string& etc_dir, const std::string& data_dir,
                                        const std::string& system_config_path,
                                        const utils::Sleeper& sleep = utils::RealSleeper());

}  // namespace zv::replicator::config
