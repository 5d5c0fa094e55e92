// A peer killed in the middle of a download: the state file it leaves
// claims only pieces whose bytes are in the file, and a restarted store
// resumes from them to a complete record.
//
// The downloader runs in a child process so that SIGKILL ends it the way a
// crash would: no destructor writes what is pending.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "p2p/client/storage/tests/storage_fixture.h"
#include "p2p/common/byteutil/byteutil.h"
#include "platform/testing/sync.h"

namespace zv::p2p::client::storage {
namespace {

const zv::Context kCtx = zv::Context::Background();
constexpr std::int64_t kPieceBytes = 4096;
constexpr std::int64_t kPieces = 64;
const std::string kName = "repo/crash";

std::string PieceContent(std::int64_t n) { return std::string(kPieceBytes, static_cast<char>('a' + n % 26)); }

// Writes each piece that `have` lacks, then records it.
void Download(BitfieldStorage& s, const std::string& path, const std::map<std::int64_t, std::string>& have) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  for (std::int64_t n = 0; n < kPieces; ++n) {
    if (have.count(n) != 0) continue;
    const auto content = PieceContent(n);
    ASSERT_EQ(::pwrite(fd, content.data(), content.size(), n * kPieceBytes), kPieceBytes);
    ASSERT_TRUE(s.SavePieceAvailable(kCtx, kName, path, kPieces * kPieceBytes, n, content));
  }
  ::close(fd);
}

std::string ReadPiece(const std::string& path, std::int64_t n) {
  std::string out(kPieceBytes, '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const auto got = ::pread(fd, out.data(), out.size(), n * kPieceBytes);
  ::close(fd);
  out.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  return out;
}

TEST(StateCrashTest, AKilledDownloadClaimsOnlyWrittenPiecesAndResumesToComplete) {
  testing::StoreFixture f;
  const std::string path = f.Dir() + "/crash.downloading";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto s = f.Open();
    if (!s) ::_exit(2);
    Download(*s, path, {});
    ::pause();  // killed here or before: nothing is written on the way out
    ::_exit(0);
  }
  // Killed as soon as the state file names a piece: a download in flight.
  const bool claimed = platform::testing::Eventually([&] { return !f.ClaimedPieces(kName).empty(); });
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(claimed);
  ASSERT_TRUE(WIFSIGNALED(status));

  const auto left = f.ClaimedPieces(kName);
  for (const auto& [n, crc] : left) {
    SCOPED_TRACE("piece " + std::to_string(n));
    const auto bytes = ReadPiece(path, n);
    ASSERT_EQ(bytes.size(), static_cast<std::size_t>(kPieceBytes));
    EXPECT_EQ(common::byteutil::Crc32Bytes(common::byteutil::CalcCrc32(bytes)), crc);
  }
  // The restarted store knows those pieces; the rest are fetched again, and
  // the record after the last one is complete once the store stops.
  auto s = f.Open();
  ASSERT_TRUE(s) << f.last_error_;
  const auto resumed = s->FileStateIfExist(kCtx, kName);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->Pieces.size(), left.size());
  Download(*s, path, left);
  f.store_.reset();
  s.reset();
  EXPECT_EQ(f.ClaimedPieces(kName).size(), static_cast<std::size_t>(kPieces));
}

}  // namespace
}  // namespace zv::p2p::client::storage
