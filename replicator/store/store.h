// Blob stores: where the replicator reads the file versions it sends and
// puts those it receives, addressed by SHA-256 (lower-case hexadecimal).
// FileBlobStore keeps them as files of a local folder; DepotrixBlobStore
// reads and writes them through the repository server's REST API. Both are
// also the tracker's piece retriever (2 MiB pieces with CRC-32).
//
// A checksum must be non-empty hexadecimal and a repository path must have
// no "." or ".." segment; anything else fails with kInvalidArgument before
// any file is opened or any request sent. Both stores keep no state beyond
// their settings and are safe to share between threads. Every stream they
// return is the caller's to read and close.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "p2p/common/store/store.h"
#include "platform/context/context.h"
#include "platform/core/result.h"
#include "replicator/config/config.h"
#include "replicator/services/http_client.h"

namespace zv::replicator::store {

using zv::p2p::common::store::BlobPart;
using zv::p2p::common::store::BlobStream;
using zv::p2p::common::store::FileInfo;
using zv::p2p::common::store::MetaPiece;
using zv::p2p::common::store::PieceProcessor;

class BlobStore : public zv::p2p::common::store::PieceRetriever {
 public:
  // FileInfoByPath (from PieceRetriever): size, SHA-256 bytes and the
  // pieces of the file at a repository path.

  // The whole blob.
  virtual zv::Result<std::unique_ptr<BlobStream>> GetBinary(const zv::Context& ctx, const std::string& checksum) = 0;
  // The bytes of `parts` ([start, end) each) back to back, in list order;
  // a range past the end of the blob yields what there is.
  virtual zv::Result<std::unique_ptr<BlobStream>> GetBinaryParts(const zv::Context& ctx, const std::string& checksum,
                                                                 const std::vector<BlobPart>& parts) = 0;
  // GetBinaryPartsByPathOrChecksum (from PieceRetriever): as GetBinaryParts;
  // the path is not used.

  // Stores the content of the local file `local_path` as the blob.
  virtual zv::Status StoreBinary(const zv::Context& ctx, const std::string& checksum, const std::string& repo_path,
                                 const std::string& local_path) = 0;
  // As StoreBinary, for a file the caller hands over: the store may keep
  // that very file instead of a copy, so the caller may afterwards remove
  // `local_path` but never change its content. By default a copy.
  virtual zv::Status StoreBinaryFile(const zv::Context& ctx, const std::string& checksum, const std::string& repo_path,
                                     const std::string& local_path) {
    return StoreBinary(ctx, checksum, repo_path, local_path);
  }
  // True when StoreBinaryFile keeps the handed file on the local disk, so
  // that its writer may start the disk writes early.
  virtual bool KeepsLocalFiles() const { return false; }
};

// Blobs as files named by checksum directly inside `base_path` (which must
// exist). A blob file is always complete: it is written under a temporary
// name and renamed.
class FileBlobStore final : public BlobStore {
 public:
  explicit FileBlobStore(std::string base_path) : base_path_(std::move(base_path)) {}

  // No repository paths here: an empty FileInfo and no error.
  zv::Result<FileInfo> FileInfoByPath(const zv::Context& ctx, const std::string& path,
                                      const PieceProcessor& processor) override;
  zv::Result<std::unique_ptr<BlobStream>> GetBinary(const zv::Context& ctx, const std::string& checksum) override;
  zv::Result<std::unique_ptr<BlobStream>> GetBinaryParts(const zv::Context& ctx, const std::string& checksum,
                                                         const std::vector<BlobPart>& parts) override;
  zv::Result<std::unique_ptr<BlobStream>> GetBinaryPartsByPathOrChecksum(const zv::Context& ctx,
                                                                         const std::string& checksum,
                                                                         const std::string& path,
                                                                         const std::vector<BlobPart>& parts) override;
  // Fails, leaving the store as it was, when the local file cannot be read.
  zv::Status StoreBinary(const zv::Context& ctx, const std::string& checksum, const std::string& repo_path,
                         const std::string& local_path) override;
  // Links the file into the folder (synced to the disk, then renamed) when
  // both share a file system; otherwise copies as StoreBinary.
  zv::Status StoreBinaryFile(const zv::Context& ctx, const std::string& checksum, const std::string& repo_path,
                             const std::string& local_path) override;
  bool KeepsLocalFiles() const override { return true; }

  const std::string& BasePath() const { return base_path_; }

 private:
  // Renames the synced temporary file `tmp` of the folder to the blob's
  // name and syncs the folder.
  zv::Status Publish(const std::string& tmp, const std::string& checksum);

  const std::string base_path_;
};

// Blobs through the repository server at the connection settings' base URL,
// with "Bearer <access token>". An answer of 401 or 403 reloads the
// connection file and repeats the request once; only 2xx answers succeed.
class DepotrixBlobStore final : public BlobStore {
 public:
  DepotrixBlobStore(std::shared_ptr<config::DtxConfig> dtx, std::shared_ptr<const services::HttpClient> client)
      : dtx_(std::move(dtx)), client_(std::move(client)) {}

  // Reads the storage information, then the whole blob, cutting it into
  // pieces of 2 MiB (the last shorter) with their CRC-32; `processor` sees
  // each piece. A blob shorter than its stated size gives fewer pieces.
  zv::Result<FileInfo> FileInfoByPath(const zv::Context& ctx, const std::string& path,
                                      const PieceProcessor& processor) override;
  zv::Result<std::unique_ptr<BlobStream>> GetBinary(const zv::Context& ctx, const std::string& checksum) override;
  zv::Result<std::unique_ptr<BlobStream>> GetBinaryParts(const zv::Context& ctx, const std::string& checksum,
                                                         const std::vector<BlobPart>& parts) override;
  zv::Result<std::unique_ptr<BlobStream>> GetBinaryPartsByPathOrChecksum(const zv::Context& ctx,
                                                                         const std::string& checksum,
                                                                         const std::string& path,
                                                                         const std::vector<BlobPart>& parts) override;
  // Deploys the file with PUT at the repository path.
  zv::Status StoreBinary(const zv::Context& ctx, const std::string& checksum, const std::string& repo_path,
                         const std::string& local_path) override;

 private:
  using Attempt = std::function<zv::Result<services::Response>()>;
  zv::Result<services::Response> DoDepotrixRequest(const Attempt& attempt);
  zv::Result<services::Response> Call(const std::string& method, const std::string& url, services::BodyFactory body,
                                      std::map<std::string, std::string> headers);

  std::shared_ptr<config::DtxConfig> dtx_;
  std::shared_ptr<const services::HttpClient> client_;
};

// The checks of the key rules above.
zv::Status CheckChecksum(std::string_view checksum);
zv::Status CheckRepoPath(std::string_view path);
// Byte ranges asked of a store: none may start before the file or end
// before it starts (whoever builds them, nothing else reaches a store).
zv::Status CheckRanges(const std::vector<BlobPart>& parts);
// `path` percent-encoded segment by segment ("a b/c#d" gives "a%20b/c%23d").
std::string EscapePath(std::string_view path);

}  // namespace zv::replicator::store
