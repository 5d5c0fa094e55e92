#include "platform/fs/direct_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/testing/temp_dir.h"

namespace zv::platform::fs {
namespace {

std::string Pattern(std::size_t n, char seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + i * 31 + i / 4096);
  return out;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A file system without O_DIRECT: the direct open fails as such a one does.
int RefuseDirect(const std::string&) {
  errno = EINVAL;
  return -1;
}

// Blocks on and off the 4 KiB grid, longer than the staging buffer, and a
// tail after an aligned part: the file must hold exactly what was written
// wherever it went through, also where the file system refuses O_DIRECT.
TEST(DirectWriterTest, WritesEveryLayoutAtItsOffset) {
  struct Case {
    const char* name;
    off_t offset;
    std::size_t size;
  };
  const Case cases[] = {
      {"aligned", 8192, 16384},
      {"longer than the staging buffer", 0, 3 * 65536 + 4096},
      {"aligned start, unaligned tail", 65536, 10000},
      {"unaligned start", 100, 9000},
      {"shorter than a block", 4096, 17},
      {"empty", 4096, 0},
  };
  for (const bool refused : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (refused ? ", O_DIRECT refused" : ""));
      platform::testing::TempDir dir("zv-direct-writer");
      const std::string path = dir.Path() + "/f.bin";
      auto w = DirectWriter::Open(path, O_CREAT, 0644, 65536, refused ? RefuseDirect : nullptr);
      ASSERT_TRUE(w);
      if (refused) {
        EXPECT_FALSE((*w)->Direct());
      }
      const std::string data = Pattern(c.size, 'a');
      ASSERT_EQ((*w)->WriteAt(data, c.offset), 0);
      ASSERT_EQ((*w)->Close(), 0);
      const std::string got = ReadAll(path);
      std::string want(static_cast<std::size_t>(c.offset) + c.size, '\0');
      want.replace(static_cast<std::size_t>(c.offset), c.size, data);
      if (c.size == 0) want.clear();  // nothing written: the file stays empty
      EXPECT_EQ(got.size(), want.size());
      EXPECT_TRUE(got == want);
    }
  }
}

// Reads through the buffered descriptor see direct writes, also over bytes
// the page cache held before.
TEST(DirectWriterTest, BufferedReadsSeeDirectWrites) {
  platform::testing::TempDir dir("zv-direct-writer");
  const std::string path = dir.Path() + "/f.bin";
  auto w = DirectWriter::Open(path, O_CREAT, 0644, 1 << 20);
  ASSERT_TRUE(w);
  const std::string first = Pattern(1 << 20, 'x');
  ASSERT_EQ((*w)->WriteAt(first, 0), 0);
  std::string back(first.size(), '\0');
  ASSERT_EQ(::pread((*w)->Fd(), back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
  EXPECT_TRUE(back == first);
  const std::string second = Pattern(1 << 20, 'q');
  ASSERT_EQ((*w)->WriteAt(second, 0), 0);
  ASSERT_EQ(::pread((*w)->Fd(), back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
  EXPECT_TRUE(back == second);
}

// The file is never truncated: bytes written before the open stay.
TEST(DirectWriterTest, OpenKeepsWhatTheFileHeld) {
  platform::testing::TempDir dir("zv-direct-writer");
  const std::string path = dir.Path() + "/f.bin";
  {
    std::ofstream out(path, std::ios::binary);
    out << "keep me";
  }
  auto w = DirectWriter::Open(path, O_CREAT, 0644, 4096);
  ASSERT_TRUE(w);
  ASSERT_EQ((*w)->WriteAt(Pattern(4096, 'z'), 4096), 0);
  ASSERT_EQ((*w)->Close(), 0);
  EXPECT_EQ(ReadAll(path).substr(0, 7), "keep me");
}

TEST(DirectWriterTest, ErrorsNameTheirCause) {
  platform::testing::TempDir dir("zv-direct-writer");
  auto missing = DirectWriter::Open(dir.Path() + "/no/such/folder/f.bin", O_CREAT, 0644, 4096);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("open "), std::string::npos);

  auto w = DirectWriter::Open(dir.Path() + "/f.bin", O_CREAT, 0644, 4096);
  ASSERT_TRUE(w);
  ASSERT_EQ((*w)->Close(), 0);
  EXPECT_EQ((*w)->WriteAt(Pattern(4096, 'a'), 0), EBADF);
  EXPECT_EQ((*w)->WriteAt("x", 1), EBADF);
}

// A full disk reports ENOSPC on the write itself, not later.
TEST(DirectWriterTest, FullDeviceFailsTheWrite) {
  auto w = DirectWriter::Open("/dev/full", 0, 0, 4096);
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)->WriteAt(Pattern(8192, 'a'), 0), ENOSPC);
  EXPECT_EQ((*w)->WriteAt("x", 3), ENOSPC);
}

}  // namespace
}  // namespace zv::platform::fs
