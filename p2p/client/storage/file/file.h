// Reading a local file in 2 MiB pieces: its SHA-256 and piece table in one
// pass, or its pieces handed to a callback in order. Every call opens and
// closes its own descriptor; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "p2p/common/store/store.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::p2p::client::storage::file {

// Gets the bytes of piece `number`; an error stops the reading and is
// returned. DoOnFullFileInOrder reuses the buffer behind `piece` for the next
// piece; StreamFileInPieces hands over a buffer the callee may keep.
using PieceFunc = std::function<zv::Status(const zv::Context& ctx, std::string& piece, std::int64_t number)>;

struct Checksums {
  std::string Sha256;  // 32 raw bytes
  std::int64_t Size = 0;
  std::map<std::int64_t, common::store::MetaPiece> Pieces;
};

// SHA-256, size and every piece's CRC-32 and length, from one read of the
// file. "failed to open file: %+v" when it cannot be opened.
zv::Result<Checksums> CalcChecksums(const zv::Context& ctx, const std::string& path);

// Calls `fn` once per piece, in order: exactly ceil(size / 2 MiB) calls,
// none for an empty file.
zv::Status DoOnFullFileInOrder(const zv::Context& ctx, const std::string& path, const PieceFunc& fn);

// The first `pieces` pieces (fewer when the file ends first), each in a
// fresh buffer.
zv::Status StreamFileInPieces(const zv::Context& ctx, const std::string& path, std::int64_t pieces,
                              const PieceFunc& fn);

}  // namespace zv::p2p::client::storage::file
