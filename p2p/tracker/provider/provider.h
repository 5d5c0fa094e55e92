// The tracker's piece provider: repository files read through the
// replicator's blob store, served to peers as a peer of type TRACKER.
//
// It keeps two bounded least-recently-used caches: the information of a
// file (size, SHA-256, piece list), computed once per file while callers
// asking for the same file wait for that computation; and piece contents,
// filled 16 pieces (32 MiB) at a time with one read when a whole piece is
// missing, so that peers fetching a file in order find the next pieces
// ready. Concurrent requests for a piece that is being fetched wait for
// that fetch; a failed fetch leaves nothing behind, so the next request
// reads again.
//
// Locks: the two cache locks guard only the caches' structure and are never
// held while waiting for an entry's lock or while reading the blob store.
// Safe for concurrent use.
#pragma once

#include <memory>

#include "p2p/common/config/config.h"
#include "p2p/common/store/store.h"
#include "p2p/tracker/config/config.h"
#include "platform/context/context.h"

namespace zv::p2p::tracker::provider {

inline constexpr std::int64_t kWindowSize = 33554432;  // 16 pieces

// Both caches start empty; `blob_store` is the replicator's.
std::shared_ptr<common::store::TrackerPieceRetrieverConsumer> NewPieceRetrieverConsumer(
    const zv::Context& ctx, std::shared_ptr<config::TrackerConfig> cfg, common::config::LoggerBearer& loggers,
    std::shared_ptr<common::store::PieceRetriever> blob_store);

}  // namespace zv::p2p::tracker::provider
