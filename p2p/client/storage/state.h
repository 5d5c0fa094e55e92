// The peer's record of one file it holds whole or in part.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "p2p/common/store/store.h"

namespace zv::p2p::client::storage {

enum class FileStatus : int {
  kComplete = 1,
  kReserved = 2,  // never written; a line that carries it reads like kDownloading
  kDownloading = 3,
  kError = 4,
};

// Downloads in progress are never counted towards the cache bounds nor
// evicted.
inline bool IsProtected(FileStatus s) { return s == FileStatus::kReserved || s == FileStatus::kDownloading; }

struct FileState {
  FileStatus Status = FileStatus::kComplete;
  std::string Checksum;  // raw SHA-256; empty while downloading
  std::string FilePath;
  std::map<std::int64_t, common::store::MetaPiece> Pieces;
  std::string Bitfield;  // piece i in bit i % 8 of byte i / 8
  std::int64_t Size = 0;
};

}  // namespace zv::p2p::client::storage
