// Transfer servers over file blob stores, in the test process, and the
// pieces of data the transfer tests share.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/digest/sha256.h"
#include "platform/http/server/server.h"
#include "platform/testing/temp_dir.h"
#include "replicator/blob/blob.h"
#include "replicator/server/server.h"
#include "replicator/services/http_client.h"

namespace zv::replicator::server::testing {

// Deterministic bytes; `seed` tells contents apart.
inline std::string Bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

inline blob::BlobInfo InfoOf(const std::string& data) {
  auto in = zv::platform::io::StringReader(data);
  return *blob::BlobInfoProvider(std::make_shared<blob::FixedBlockPartsProvider>()).Calc(*in);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// A blob store whose StoreBinary can be made to fail.
class FlakyStore final : public store::BlobStore {
 public:
  explicit FlakyStore(std::string base) : inner_(std::move(base)) {}
  std::atomic<int> fail_stores{0};
  std::atomic<int> part_requests{0};

  zv::Result<store::FileInfo> FileInfoByPath(const zv::Context& ctx, const std::string& path,
                                             const store::PieceProcessor& p) override {
    return inner_.FileInfoByPath(ctx, path, p);
  }
  zv::Result<std::unique_ptr<store::BlobStream>> GetBinary(const zv::Context& ctx, const std::string& c) override {
    return inner_.GetBinary(ctx, c);
  }
  zv::Result<std::unique_ptr<store::BlobStream>> GetBinaryParts(const zv::Context& ctx, const std::string& c,
                                                                const std::vector<store::BlobPart>& parts) override {
    ++part_requests;
    return inner_.GetBinaryParts(ctx, c, parts);
  }
  zv::Result<std::unique_ptr<store::BlobStream>> GetBinaryPartsByPathOrChecksum(
      const zv::Context& ctx, const std::string& c, const std::string& path,
      const std::vector<store::BlobPart>& parts) override {
    return inner_.GetBinaryPartsByPathOrChecksum(ctx, c, path, parts);
  }
  zv::Status StoreBinary(const zv::Context& ctx, const std::string& c, const std::string& repo_path,
                         const std::string& local_path) override {
    if (fail_stores > 0) {
      --fail_stores;
      return zv::Fail(zv::Error("store is down"));
    }
    return inner_.StoreBinary(ctx, c, repo_path, local_path);
  }
  const std::string& BasePath() const { return inner_.BasePath(); }

 private:
  store::FileBlobStore inner_;
};

// One replicator's transfer endpoints on a loopback HTTP server.
class Site {
 public:
  // Answers a request in place of the server when it returns true.
  using Override = std::function<bool(zv::platform::http::ResponseWriter&, zv::platform::http::Request&)>;

  Site() {
    std::filesystem::create_directories(dir_.Path() + "/blobstore");
    store_ = std::make_shared<FlakyStore>(dir_.Path() + "/blobstore");
    server_ = std::make_shared<Server>();
    server_->Store = store_;
    server_->TransactionsDir = dir_.Path() + "/tx";
    std::filesystem::create_directories(server_->TransactionsDir);
    auto client = std::make_shared<const services::HttpClient>(services::TransportOptions{});
    server_->InternalClient = [client]() -> zv::Result<std::shared_ptr<const services::HttpClient>> { return client; };
    server_->ExternalClient = server_->InternalClient;
    server_->ProgressInterval = std::chrono::milliseconds(50);
    server_->KeepAliveInterval = std::chrono::milliseconds(50);
    server_->Traffic = [this](traffic::TrafficEvent e) {
      std::lock_guard lock(mu_);
      traffic_[e.Action] += e.BytesTransferred;
    };
    zv::platform::http::ServerOptions options;
    options.max_body_bytes = 1ull << 30;
    options.worker_threads = 32;
    http_ = std::make_unique<zv::platform::http::Server>(
        options, [this](zv::platform::http::ResponseWriter& w, zv::platform::http::Request& r) { Serve(w, r); });
    if (!http_->Start()) throw std::runtime_error("server did not start");
  }
  ~Site() { (void)http_->Stop(std::chrono::seconds(5)); }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(http_->Port()); }
  Server& server() { return *server_; }
  FlakyStore& store() { return *store_; }
  const std::string& TxRoot() const { return server_->TransactionsDir; }

  // Puts `data` into the blob store under its checksum.
  std::string Put(const std::string& data) {
    auto sum = zv::platform::digest::Sha256Hex(data);
    WriteFile(store_->BasePath() + "/" + sum, data);
    return sum;
  }
  bool Holds(const std::string& data) {
    auto sum = zv::platform::digest::Sha256Hex(data);
    return std::filesystem::exists(store_->BasePath() + "/" + sum) && ReadFile(store_->BasePath() + "/" + sum) == data;
  }

  void SetOverride(Override o) {
    std::lock_guard lock(mu_);
    override_ = std::move(o);
  }
  // Paths asked for, in order, with "X-Multi-Upload-Sizes" or the meta size
  // of bulks and the transaction id.
  struct Call {
    std::string path;
    std::string txid;
    std::string sizes;
  };
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::int64_t Traffic(const std::string& action) {
    std::lock_guard lock(mu_);
    return traffic_[action];
  }

 private:
  void Serve(zv::platform::http::ResponseWriter& w, zv::platform::http::Request& r) {
    Override o;
    {
      std::lock_guard lock(mu_);
      calls_.push_back({r.Path(), r.Headers().Get("X-Zvrp-Txid"), r.Headers().Get("X-Multi-Upload-Sizes")});
      o = override_;
    }
    if (o && o(w, r)) return;
    const std::string path = r.Path();
    if (path == "/api/v1/blobinfo/new") return server_->OnCalcBlobInfo(w, r);
    if (path == "/api/v1/replicate") return server_->OnReplicate(w, r);
    if (path == "/api/v1/bulk/upload/blob") return server_->OnBulkPartUpload(w, r);
    if (path == "/api/v2/bulk/upload/blob") return server_->OnBulkPartUploadV2(w, r);
    if (path == "/api/v1/upload/blob") return server_->OnBlobUpload(w, r);
    if (path == "/api/v1/existing/parts") return server_->OnExistingParts(w, r);
    w.WriteHeader(404);
  }

  zv::platform::testing::TempDir dir_{"zv-repl"};
  std::shared_ptr<FlakyStore> store_;
  std::shared_ptr<Server> server_;
  std::unique_ptr<zv::platform::http::Server> http_;
  std::mutex mu_;
  Override override_;                           // guarded by mu_
  std::vector<Call> calls_;                     // guarded by mu_
  std::map<std::string, std::int64_t> traffic_;  // guarded by mu_
};

}  // namespace zv::replicator::server::testing
