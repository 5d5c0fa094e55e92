// Server: the record behind every transfer endpoint of the replicator, and
// those endpoints. Start-up builds one Server, after the configuration and
// the blob store exist, and shares it read-only between request threads;
// everything it refers to is safe for concurrent use.
//
// Sending side: OnCalcBlobInfo (blob information of a stored file) and
// OnReplicate (uploads the parts a target lacks, then asks it to finish).
// Receiving side: OnExistingParts, OnBulkPartUpload (v1), OnBulkPartUploadV2
// and OnBlobUpload (assembly, verification, storing). Parts of a transfer
// wait in <TransactionsDir>/<transaction id>/ until the finish succeeds or
// the cleanup job removes them.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/context/context.h"
#include "platform/core/result.h"
#include "platform/http/server/handler.h"
#include "replicator/blob/blob.h"
#include "replicator/config/config.h"
#include "replicator/services/http_client.h"
#include "replicator/store/binary_info.h"
#include "replicator/store/store.h"
#include "replicator/traffic/traffic.h"

namespace zv::p2p::common::accesswrapper {
class TokenServiceWrapper;
}  // namespace zv::p2p::common::accesswrapper

namespace zv::replicator::server {

using ClientSource = std::function<zv::Result<std::shared_ptr<const services::HttpClient>>()>;

inline constexpr std::int64_t kMaxParallelParts = 12;        // bulks travelling at once
inline constexpr std::int64_t kDefaultBulkBytes = 8'000'000;  // without a configuration
inline constexpr std::int64_t kMaxPartBytes = blob::kPartSize;
// What a receiver takes in one bulk, whatever its own bulk setting: a bulk
// is read and filed one part at a time, so its total costs no memory, and
// senders close their bulks within these figures. 1,000 checksums keep the
// version 1 header below the 65,535 bytes an HTTP field may hold.
inline constexpr std::int64_t kMaxBulkParts = 1'000;
inline constexpr std::int64_t kMaxBulkBytes = kMaxBulkParts * kMaxPartBytes;
inline constexpr std::int64_t kMaxMetaBytes = 1 << 20;
// The replicate and finish bodies carry the blob information of both
// versions, about 380 bytes a part: this takes some 700,000 parts.
inline constexpr std::size_t kMaxTransferJsonBytes = 256u << 20;
inline constexpr std::size_t kMaxBlobInfoRequestBytes = 1u << 20;
// The largest body any transfer route takes; each handler bounds its own.
inline constexpr std::uint64_t kMaxRequestBodyBytes =
    std::max<std::uint64_t>(kMaxTransferJsonBytes, kMaxBulkBytes + kMaxMetaBytes);
inline constexpr const char* kAssembledName = "reassembled.zip";

// Finishes of one transaction run one after another.
class TxLocks {
 public:
  std::shared_ptr<std::mutex> For(const std::string& txid);

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;  // guarded by mu_
};

struct Server {
  std::shared_ptr<store::BlobStore> Store;
  std::string TransactionsDir;
  std::string DepotrixBaseUrl;
  std::string AuthenticationProvider;
  std::shared_ptr<store::BinaryInfoRepository> BinaryInfoRepository;
  std::shared_ptr<config::AppConfig> AppConfig;
  std::shared_ptr<p2p::common::accesswrapper::TokenServiceWrapper> TokenService;
  zv::Context Context = zv::Context::Background();  // never cancelled
  // Where the traffic records go (the process's TrafficAccounting::Offer);
  // none are kept when unset.
  std::function<void(traffic::TrafficEvent)> Traffic;
  // The process-wide clients; tests hand in their own.
  ClientSource InternalClient = services::InternalClient;
  ClientSource ExternalClient = services::ExternalClient;
  std::shared_ptr<TxLocks> FinishLocks = std::make_shared<TxLocks>();
  // Pause between the writes of the streamed answers (tests shorten them).
  std::chrono::milliseconds ProgressInterval{3000};
  std::chrono::milliseconds KeepAliveInterval{1000};

  // "/api/v1/blobinfo/new"
  void OnCalcBlobInfo(zv::platform::http::ResponseWriter& w, zv::platform::http::Request& r) const;
  // "/api/v1/replicate"
  void OnReplicate(zv::platform::http::ResponseWriter& w, zv::platform::http::Request& r) const;
  // "/api/v1/existing/parts"
  void OnExistingParts(zv::platform::http::ResponseWriter& w, zv::platform::http::Request& r) const;
  // "/api/v1/bulk/upload/blob"
  void OnBulkPartUpload(zv::platform::http::ResponseWriter& w, zv::platform::http::Request& r) const;
  // "/api/v2/bulk/upload/blob"
  void OnBulkPartUploadV2(zv::platform::http::ResponseWriter& w, zv::platform::http::Request& r) const;
  // "/api/v1/upload/blob"
  void OnBlobUpload(zv::platform::http::ResponseWriter& w, zv::platform::http::Request& r) const;

  // The transaction directory of `txid` under TransactionsDir.
  std::string TxDir(const std::string& txid) const { return TransactionsDir + "/" + txid; }
  void PostTraffic(const traffic::TrafficAction& action, std::string peer, std::string path,
                   std::int64_t bytes) const;
};

// Creates the transaction directory (0700, with parents; fatal when it
// cannot) and fills the record.
std::shared_ptr<Server> NewServer(std::shared_ptr<store::BlobStore> blob_store,
                                  const config::ReplicatorInternalConfig& internal_config,
                                  std::shared_ptr<config::AppConfig> app_config,
                                  std::shared_ptr<store::BinaryInfoRepository> repository,
                                  std::shared_ptr<p2p::common::accesswrapper::TokenServiceWrapper> token_service,
                                  zv::Context ctx);

// A new transaction id: the new version's checksum, "-" and a version-4
// UUID from OpenSSL's random source.
zv::Result<std::string> GenerateTxId(const blob::BlobInfo& new_version);

// The transfer: uploads the parts of `new_version` that `existing` lacks
// (and, when resuming, that the target does not hold yet) in bulks, then
// asks the target to finish. Returns the new version's size and the
// transaction id used; on failure the id (maybe empty) and the error.
struct UploadResult {
  std::int64_t size = 0;
  std::string txid;
  std::optional<zv::Error> error;
};
using ProgressSink = std::function<void(std::int64_t)>;
UploadResult Upload(const Server& s, const std::string& txid, const std::string& target_url,
                    const std::string& target_token, const blob::BlobInfo& new_version,
                    const blob::BlobInfo& existing, const std::string& path, const ProgressSink& progress,
                    const std::string& target_version, std::int64_t bulk_limit);

// Rebuilds the new version as <tx_dir>/reassembled.zip from the part files
// uploaded into `tx_dir` and, for the other parts, the same parts of
// `existing` read from the store; returns the path of the file once its
// SHA-256 matches the new version's checksum. With `write_back` (for a
// store that keeps the file) the file goes to the disk while it is built,
// around the page cache where the file system allows.
zv::Result<std::string> Assemble(const blob::BlobInfo& new_version, const blob::BlobInfo& existing,
                                 store::BlobStore& blob_store, const std::string& tx_dir, bool write_back = false);

// One pass of the cleanup: removes every entry of `tx_root` whose
// modification time is at least `age` before `now`.
void CleanTxDir(const std::string& tx_root, std::chrono::seconds age, std::chrono::system_clock::time_point now);

// The hourly cleanup of left-over transactions, on a thread this object
// owns; a non-positive interval never cleans. Destruction stops and joins.
class TxDirCleanUpJob {
 public:
  TxDirCleanUpJob(std::int64_t interval_secs, std::int64_t age_secs, std::string tx_root);
  ~TxDirCleanUpJob();
  TxDirCleanUpJob(const TxDirCleanUpJob&) = delete;
  TxDirCleanUpJob& operator=(const TxDirCleanUpJob&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

std::unique_ptr<TxDirCleanUpJob> StartTxDirCleanUpJob(std::int64_t interval_secs, std::int64_t age_secs,
                                                      std::string tx_root);

}  // namespace zv::replicator::server
