#include "p2p/client/storage/local/local.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "p2p/common/byteutil/byteutil.h"
#include "platform/format/format.h"

namespace zv::p2p::client::storage::local {

namespace {
// Ranges are asked one piece at a time; more than a few pieces at once is
// refused rather than allocated.
constexpr std::int64_t kMaxRead = 16 * common::byteutil::kPieceSize;
}  // namespace

zv::Result<std::shared_ptr<const FileState>> LocalFileStore::StateOf(const zv::Context& ctx,
                                                                  const std::string& filename) {
  auto state = storage_->SharedFileState(ctx, filename);
  if (!state) return zv::Fail(zv::Errorf("can't find state for %s. %+v", filename, ""));
  return state;
}

zv::Result<common::store::FileInfo> LocalFileStore::FileInfoByFilename(const zv::Context& ctx,
                                                                       const std::string& filename) {
  auto found = StateOf(ctx, filename);
  if (!found) return zv::Fail(found.error());
  const auto& state = *found;
  return common::store::FileInfo{state->Size, state->Checksum, state->Pieces};
}

zv::Result<common::store::FileSummary> LocalFileStore::FileSummaryByFilename(const zv::Context& ctx,
                                                                             const std::string& filename) {
  auto found = StateOf(ctx, filename);
  if (!found) return zv::Fail(found.error());
  const auto& state = *found;
  return common::store::FileSummary{state->Size, state->Checksum};
}

zv::Result<std::string> LocalFileStore::GetBinaryPartsByPathOrChecksum(
    const zv::Context& ctx, const std::string&, const std::string& filename,
    const std::vector<common::store::BlobPart>& parts) {
  auto found = StateOf(ctx, filename);
  if (!found) return zv::Fail(found.error());
  const auto& state = *found;
  std::int64_t total = 0;
  for (const auto& p : parts) {
    if (p.Start < 0 || p.End < p.Start) return zv::Fail(zv::Errorf("invalid range [%d, %d)", p.Start, p.End));
    total += p.End - p.Start;
    if (total > kMaxRead) return zv::Fail(zv::Errorf("ranges of %d bytes exceed %d", total, kMaxRead));
  }
  const int fd = ::open(state->FilePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return zv::Fail(zv::Errorf("can't read file %s. %+v", state->FilePath, zv::SystemError("open", state->FilePath, errno)));
  }
  std::string out;
  std::optional<zv::Error> failure;
  // Every byte is read over: no zero-fill first.
  // The length kept is what was read: GCC 12 may offer more room than asked.
  out.resize_and_overwrite(static_cast<std::size_t>(total), [&](char* buf, std::size_t) {
    std::size_t at = 0;
    for (const auto& p : parts) {
      std::size_t want = static_cast<std::size_t>(p.End - p.Start);
      std::size_t got = 0;
      while (got < want) {
        ssize_t r = ::pread(fd, buf + at + got, want - got, p.Start + static_cast<std::int64_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
          zv::Error cause = r < 0 ? zv::SystemError("read", state->FilePath, errno) : zv::Error("EOF");
          failure = zv::Errorf("can't read from file %s at %d. %+v", state->FilePath, p.Start, cause);
          return std::size_t{0};
        }
        got += static_cast<std::size_t>(r);
      }
      at += want;
    }
    return at;
  });
  ::close(fd);
  if (failure) return zv::Fail(*failure);
  return out;
}

}  // namespace zv::p2p::client::storage::local
