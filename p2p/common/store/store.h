// What a store tells of a file's pieces, and the two sides of the piece
// retriever: stores implement PieceRetriever (by path, streamed), piece
// servers read through PieceRetrieverConsumer (by file name, in memory).
// Implementations state their own thread safety.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/core/result.h"
#include "platform/io/io.h"

namespace zv::p2p::common::store {

// Bytes [Start, End) of a stored file.
struct BlobPart {
  std::int64_t Start = 0;
  std::int64_t End = 0;
};

struct MetaPiece {
  std::string Checksum;  // 4-byte CRC-32, least significant byte first
  std::int64_t Size = 0;
};

struct FileInfo {
  std::int64_t Size = 0;
  std::string Checksum;                        // the 32 raw bytes of the SHA-256
  std::map<std::int64_t, MetaPiece> Pieces;  // by piece number
};

// Called once per piece, in order, while a store computes piece information;
// `content` is a copy the callee may keep.
using PieceProcessor = std::function<void(const std::string& file_checksum, std::int64_t piece_number,
                                          const MetaPiece& piece, std::string content)>;

// A readable, closable byte stream (Read up to a size; an empty result is
// the end).
using BlobStream = zv::platform::io::ReadCloser;

class PieceRetriever {
 public:
  virtual ~PieceRetriever() = default;
  // Size, SHA-256 and every piece's MetaPiece; `processor` (may be empty)
  // sees each piece in order.
  virtual zv::Result<FileInfo> FileInfoByPath(const zv::Context& ctx, const std::string& path,
                                              const PieceProcessor& processor) = 0;
  // The bytes of `parts` one after another; a part past the end yields what
  // there is. The caller reads and closes the stream.
  virtual zv::Result<std::unique_ptr<BlobStream>> GetBinaryPartsByPathOrChecksum(
      const zv::Context& ctx, const std::string& checksum_hex, const std::string& path,
      const std::vector<BlobPart>& parts) = 0;
};

// A file's size and checksum, without its pieces.
struct FileSummary {
  std::int64_t Size = 0;
  std::string Checksum;  // as in FileInfo
};

class PieceRetrieverConsumer {
 public:
  virtual ~PieceRetrieverConsumer() = default;
  virtual zv::Result<FileInfo> FileInfoByFilename(const zv::Context& ctx, const std::string& filename) = 0;
  // What FileInfoByFilename answers but the pieces, with its errors. A store
  // that holds the pieces of every file answers it without copying them.
  virtual zv::Result<FileSummary> FileSummaryByFilename(const zv::Context& ctx, const std::string& filename) {
    auto info = FileInfoByFilename(ctx, filename);
    if (!info) return std::unexpected(info.error());
    return FileSummary{info->Size, std::move(info->Checksum)};
  }
  // The bytes of `parts` one after another, in memory; `checksum` is the raw
  // SHA-256 of the FileInfo.
  virtual zv::Result<std::string> GetBinaryPartsByPathOrChecksum(const zv::Context& ctx,
                                                                 const std::string& checksum,
                                                                 const std::string& path,
                                                                 const std::vector<BlobPart>& parts) = 0;
};

// A lock of one file, released when destroyed.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

class TrackerPieceRetrieverConsumer : public PieceRetrieverConsumer {
 public:
  // A lock of `filename`, or nullptr when the store needs none.
  virtual std::unique_ptr<FileLock> FileInfoLock(const zv::Context& ctx, const std::string& filename) = 0;
};

}  // namespace zv::p2p::common::store
