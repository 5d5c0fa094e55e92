#include "p2p/common/serving/file_service.h"

#include <algorithm>
#include <cstdint>

#include "p2p/common/byteutil/byteutil.h"
#include "platform/format/format.h"

namespace zv::p2p::common::file {
namespace {

using byteutil::kPieceSize;

class Service final : public FileService {
 public:
  Service(std::shared_ptr<const config::CommonConfig> cfg, std::shared_ptr<zv::commons::log::Logger> logger,
          std::shared_ptr<store::PieceRetrieverConsumer> retriever, std::shared_ptr<throttle::RateLimiter> upload)
      : cfg_(std::move(cfg)), logger_(std::move(logger)), retriever_(std::move(retriever)), upload_(std::move(upload)) {}

  zv::Result<store::FileInfo> CalcPiecesAndFileChecksum(const zv::Context& ctx, const std::string& filename) override {
    auto info = retriever_->FileInfoByFilename(ctx, filename);
    if (!info) return zv::Fail(zv::Errorf("can't read file state for %s: %+v", filename, info.error()));
    return info;
  }

  zv::Status ReadPieceFromFile(const zv::Context& ctx, const std::string& filename, std::int64_t piece_number,
                               const SendData& send) override {
    // Only the size and checksum: the pieces' table is not copied per piece.
    auto info = retriever_->FileSummaryByFilename(ctx, filename);
    if (!info) return zv::Fail(info.error());
    std::int64_t start = 0;
    if (__builtin_mul_overflow(piece_number, kPieceSize, &start)) start = piece_number < 0 ? INT64_MIN : INT64_MAX;
    if (start < 0 || start >= info->Size) {
      return zv::Fail(
          zv::Errorf("piece number %d is outside the file %s limits (%d/%d)", piece_number, filename, start, info->Size));
    }
    const std::int64_t end = std::min(start + kPieceSize, info->Size);
    auto bytes = retriever_->GetBinaryPartsByPathOrChecksum(ctx, info->Checksum, filename, {{start, end}});
    if (!bytes) return zv::Fail(bytes.error());
    // A store that answers more than asked must not make us send it.
    if (static_cast<std::int64_t>(bytes->size()) > end - start) bytes->resize(static_cast<size_t>(end - start));
    // Shared, so that the transport can send from these bytes as they are.
    auto piece = std::make_shared<const std::string>(std::move(*bytes));
    return BreakIntoSubpiecesAndSend(cfg_->GetSubpieceSize(), *piece, *upload_, send, piece);
  }

 private:
  std::shared_ptr<const config::CommonConfig> cfg_;
  std::shared_ptr<zv::commons::log::Logger> logger_;
  std::shared_ptr<store::PieceRetrieverConsumer> retriever_;
  std::shared_ptr<throttle::RateLimiter> upload_;
};

}  // namespace

std::shared_ptr<FileService> NewFileService(const zv::Context&, std::shared_ptr<const config::CommonConfig> cfg,
                                            config::LoggerBearer& loggers,
                                            std::shared_ptr<store::PieceRetrieverConsumer> retriever,
                                            std::shared_ptr<zv::platform::ratelimit::PacingClock> clock) {
  auto upload = throttle::NewRateLimiter(cfg->GetUploadRateLimit(), std::move(clock));
  return std::make_shared<Service>(std::move(cfg), loggers.GetLogger("file_service"), std::move(retriever),
                                   std::move(upload));
}

zv::Status BreakIntoSubpiecesAndSend(std::int64_t subpiece_size, std::string_view content,
                                     throttle::RateLimiter& upload, const SendData& send, const PieceBytes& piece) {
  if (subpiece_size < 1) return zv::Fail(zv::Errorf("invalid sub-piece size %d", subpiece_size));
  const auto size = static_cast<size_t>(subpiece_size);
  for (size_t from = 0; from < content.size(); from += size) {
    const size_t to = std::min(from + size, content.size());
    upload.Use(static_cast<std::int64_t>((to - from) / 1024));
    if (auto st = send(content.substr(from, to - from), piece); !st) return st;
  }
  return zv::Ok();
}

zv::Result<std::string> ReceivePieceFromStreaming(std::int64_t initial_limit, throttle::RateLimiter& download,
                                                  const ReceiveFn& receive) {
  std::string chunk;
  return ReceivePieceFromStreaming(initial_limit, download,
                                   [&]() -> zv::Result<std::optional<std::vector<std::string_view>>> {
                                     auto next = receive();
                                     if (!next) return zv::Fail(next.error());
                                     if (!next->has_value()) return std::nullopt;
                                     chunk = std::move(**next);
                                     return std::vector<std::string_view>{chunk};
                                   });
}

zv::Result<std::string> ReceivePieceFromStreaming(std::int64_t initial_limit, throttle::RateLimiter& download,
                                                  const ReceivePartsFn& receive, std::string buffer) {
  std::string piece = std::move(buffer);
  piece.clear();
  piece.reserve(static_cast<size_t>(kPieceSize));
  std::int64_t limit = initial_limit;
  for (;;) {
    download.Use(limit / 1024);
    auto chunk = receive();
    if (!chunk) return zv::Fail(chunk.error());
    if (!chunk->has_value()) return piece;
    std::size_t size = 0;
    for (const auto part : **chunk) size += part.size();
    if (piece.size() + size > static_cast<size_t>(kPieceSize)) {
      return zv::Fail(zv::Errorf("piece stream carries more than %d bytes", kPieceSize));
    }
    for (const auto part : **chunk) piece.append(part);
    limit = std::max<std::int64_t>(limit, static_cast<std::int64_t>(size));
  }
}

}  // namespace zv::p2p::common::file
