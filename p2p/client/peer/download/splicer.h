// The splicer consumes one download batch: it writes every piece at its
// offset, records it, reports it to the tracker and hands it to the file's
// pieces sender; it compares what sources announce with the tracker's
// announcement; and at the end of the batch it decides whether the file is
// complete and checked. The main loop alone processes events; a drainer
// task alone reads the batch's queue and orders the pieces that arrive
// within one 50 ms window, so neither ever waits on the other.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "commons/log/logger.h"
#include "p2p/client/global/config/config.h"
#include "p2p/client/peer/download/clients/registrar.h"
#include "p2p/client/peer/download/events/errors.h"
#include "p2p/client/peer/download/events/events.h"
#include "p2p/client/storage/bitfield_storage.h"
#include "p2p/common/stats/stats.h"
#include "platform/chan/chan.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::p2p::client::peer::download {

using EventQueue = zv::platform::chan::Chan<Event>;

// Tells the tracker that this peer now holds a piece.
using ReportPieceFunc =
    std::function<zv::Status(const zv::Context& ctx, const std::string& checksum, const std::string& filename,
                             std::int64_t piece)>;

class SplicerService {
 public:
  virtual ~SplicerService() = default;
  // Consumes `piecesInput` until its FinishBatchEvent or the end of `ctx`.
  // No error: the file is complete, checked, under its final name and
  // recorded; a recalculate error: pieces are missing; otherwise the
  // batch's significant error.
  virtual zv::Status AggregatePieces(const zv::Context& ctx, const std::string& filename, const std::string& filePath,
                                     std::int64_t fileSize, std::function<void()> cancelFunc,
                                     std::shared_ptr<clients::FilePiecesSender> sender, EventQueue& piecesInput,
                                     common::stats::Recorder& recorder) = 0;
  // Stops the tracker reporter and waits for it; reports still queued are
  // dropped.
  virtual void Close() = 0;
};

std::shared_ptr<SplicerService> NewSplicerService(std::shared_ptr<config::ClientConfig> config,
                                                  std::shared_ptr<storage::BitfieldStorageService> store,
                                                  ReportPieceFunc reportPiece,
                                                  std::shared_ptr<commons::log::Logger> logger);

// The name of an event's kind, as "%T" prints it.
std::string EventKindName(const Event& e);

}  // namespace zv::p2p::client::peer::download
