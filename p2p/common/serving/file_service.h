// Reading pieces through a piece retriever and cutting them into the
// messages in which they are sent. Safe for concurrent use; all streams of
// one file service share its upload limiter.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/common/config/config.h"
#include "p2p/common/serving/throttle.h"
#include "p2p/common/store/store.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::p2p::common::file {

// A piece read into memory, shared by the sub-pieces cut from it.
using PieceBytes = std::shared_ptr<const std::string>;

// Sends one sub-piece; an error stops the sending. `data` lies inside
// `piece` when that is given, and the sender may hold `piece` for as long
// as it still needs the bytes; otherwise `data` is valid during the call.
using SendData = std::function<zv::Status(std::string_view data, const PieceBytes& piece)>;

class FileService {
 public:
  virtual ~FileService() = default;
  // The file's FileInfo; failures read "can't read file state for %s: %+v".
  virtual zv::Result<store::FileInfo> CalcPiecesAndFileChecksum(const zv::Context& ctx,
                                                                const std::string& filename) = 0;
  // Reads piece `piece_number` and hands it to `send` in sub-pieces.
  virtual zv::Status ReadPieceFromFile(const zv::Context& ctx, const std::string& filename,
                                       std::int64_t piece_number, const SendData& send) = 0;
};

// The upload limiter is NewRateLimiter(GetUploadRateLimit()) on `clock`.
std::shared_ptr<FileService> NewFileService(
    const zv::Context& ctx, std::shared_ptr<const config::CommonConfig> cfg, config::LoggerBearer& loggers,
    std::shared_ptr<store::PieceRetrieverConsumer> retriever,
    std::shared_ptr<zv::platform::ratelimit::PacingClock> clock = zv::platform::ratelimit::SystemPacingClock());

// Sends `content` in runs of `subpiece_size` bytes (the last shorter), each
// after taking its whole KiB from `upload`. Stops at the first failed send.
// A `subpiece_size` below 1 is refused. `piece`, when given, holds
// `content` and is handed to `send` with each run.
zv::Status BreakIntoSubpiecesAndSend(std::int64_t subpiece_size, std::string_view content,
                                     throttle::RateLimiter& upload, const SendData& send,
                                     const PieceBytes& piece = nullptr);

// Yields the next chunk, std::nullopt at the end of the stream, or an error.
using ReceiveFn = std::function<zv::Result<std::optional<std::string>>()>;

// As ReceiveFn, with the chunk in consecutive parts that stay valid until
// the next call.
using ReceivePartsFn = std::function<zv::Result<std::optional<std::vector<std::string_view>>>()>;

// Collects one piece of at most 2 MiB from a stream. Before each receive the
// throttle is charged with limit / 1024 KiB, where the limit starts at
// `initial_limit` and grows to the largest chunk seen. A stream error is
// returned as it is; a stream beyond 2 MiB is refused. The piece is
// collected in `buffer` (emptied first; its room is kept), so that callers
// can reuse buffers.
zv::Result<std::string> ReceivePieceFromStreaming(std::int64_t initial_limit, throttle::RateLimiter& download,
                                                  const ReceiveFn& receive);
zv::Result<std::string> ReceivePieceFromStreaming(std::int64_t initial_limit, throttle::RateLimiter& download,
                                                  const ReceivePartsFn& receive, std::string buffer = {});

}  // namespace zv::p2p::common::file
