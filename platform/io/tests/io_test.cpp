#include "platform/io/io.h"

#include <gtest/gtest.h>

#include <thread>

namespace zv::platform::io {
namespace {

TEST(PipeTest, WriteReturnsOnlyOnceTheReaderTookEveryByte) {
  auto p = NewPipe();
  std::string got;
  std::thread reader([&] {
    for (;;) {
      auto chunk = p.reader->Read(3);
      ASSERT_TRUE(chunk.has_value());
      if (chunk->empty()) return;
      got += *chunk;
    }
  });
  ASSERT_TRUE(p.writer->Write("hello world").has_value());
  ASSERT_TRUE(p.writer->Write("!").has_value());
  ASSERT_TRUE(p.writer->Close().has_value());
  reader.join();
  EXPECT_EQ(got, "hello world!");
}

TEST(PipeTest, ClosingTheReaderFailsAWaitingWrite) {
  auto p = NewPipe();
  std::thread closer([&] {
    auto first = p.reader->Read(2);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, "ab");
    (void)p.reader->Close();
  });
  auto st = p.writer->Write("abcdef");
  closer.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "io: read/write on closed pipe");
  EXPECT_FALSE(p.writer->Write("x").has_value());
}

TEST(PipeTest, WriterErrorReachesTheReaderAfterTheData) {
  auto p = NewPipe();
  std::thread writer([&] {
    (void)p.writer->Write("abc");
    p.writer->CloseWithError(zv::Error("boom"));
  });
  auto all = ReadAll(*p.reader, 100);
  writer.join();
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().Text(), "boom");
}

TEST(ReadAllTest, RefusesMoreThanTheLimit) {
  auto in = StringReader("0123456789");
  EXPECT_FALSE(ReadAll(*in, 9).has_value());
  auto again = StringReader("0123456789");
  EXPECT_EQ(ReadAll(*again, 10).value(), "0123456789");
}

}  // namespace
}  // namespace zv::platform::io

namespace zv::platform::io {
namespace {

TEST(OpenFileTest, ReadsAFileAndNamesAMissingOne) {
  auto self = OpenFile("/proc/self/cmdline");
  ASSERT_TRUE(self.has_value());
  EXPECT_FALSE(ReadAll(**self, 1 << 20).value_or("").empty());
  auto missing = OpenFile("/nonexistent/x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "open /nonexistent/x: no such file or directory");
}

}  // namespace
}  // namespace zv::platform::io

namespace zv::platform::io {
namespace {

TEST(MultiReaderTest, ReadsEachStreamInTurnSkippingEmptyOnes) {
  std::vector<std::unique_ptr<ReadCloser>> parts;
  parts.push_back(StringReader("ab"));
  parts.push_back(StringReader(""));
  parts.push_back(StringReader("cde"));
  auto all = MultiReader(std::move(parts));
  auto text = ReadAll(*all, 100);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "abcde");
  EXPECT_TRUE(all->Close());
  EXPECT_EQ(all->Read(10).value(), "");
}

}  // namespace
}  // namespace zv::platform::io

#include <fstream>
#include <functional>

#include "platform/testing/temp_dir.h"

namespace zv::platform::io {
namespace {

// A stream with Read only: ReadInto falls back on it.
class ReadOnlyStream final : public ReadCloser {
 public:
  explicit ReadOnlyStream(std::string text) : inner_(StringReader(std::move(text))) {}
  zv::Result<std::string> Read(size_t max) override { return inner_->Read(max); }
  zv::Status Close() override { return zv::Ok(); }

 private:
  std::unique_ptr<ReadCloser> inner_;
};

TEST(ReadFullTest, FillsTheCallersBufferFromEveryKindOfStream) {
  const std::string text = "the quick brown fox jumps over the lazy dog";
  zv::platform::testing::TempDir dir;
  const std::string path = dir.Path() + "/f";
  std::ofstream(path) << text;
  struct Case {
    const char* name;
    std::function<std::unique_ptr<ReadCloser>()> open;
  };
  const Case cases[] = {
      {"string", [&] { return StringReader(text); }},
      {"file", [&] { return std::move(OpenFile(path).value()); }},
      {"multi",
       [&] {
         std::vector<std::unique_ptr<ReadCloser>> parts;
         parts.push_back(StringReader(text.substr(0, 10)));
         parts.push_back(StringReader(""));
         parts.push_back(StringReader(text.substr(10)));
         return MultiReader(std::move(parts));
       }},
      {"read only", [&] { return std::make_unique<ReadOnlyStream>(text); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = c.open();
    std::string got;
    char buf[16];
    for (;;) {
      auto n = ReadFull(*in, buf);
      ASSERT_TRUE(n) << n.error().Text();
      got.append(buf, *n);
      if (*n < sizeof buf) break;  // short only at the end
    }
    EXPECT_EQ(got, text);
    EXPECT_EQ(in->ReadInto(buf).value(), 0u);
  }
}

TEST(ReadFullTest, ReadsAPipeWriteByWriteAndSeesItsError) {
  auto p = NewPipe();
  std::thread writer([&] {
    (void)p.writer->Write("hello ");
    (void)p.writer->Write("world");
    p.writer->CloseWithError(zv::Error("boom"));
  });
  char buf[64];
  auto first = p.reader->ReadInto(std::span<char>(buf, 3));
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(buf, *first), "hel");
  auto rest = ReadFull(*p.reader, buf);
  writer.join();
  ASSERT_FALSE(rest);
  EXPECT_EQ(rest.error().Text(), "boom");
}

}  // namespace
}  // namespace zv::platform::io

namespace zv::platform::io {
namespace {

TEST(BufferedPipeTest, WritesReturnOnceBufferedAndTheReaderGetsThemInOrder) {
  auto p = NewPipe(8);
  // Room in the buffer: no reader needed.
  ASSERT_TRUE(p.writer->Write("abc"));
  ASSERT_TRUE(p.writer->Write("de"));
  char buf[4];
  auto n = p.reader->ReadInto(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "abcd");
  // A write larger than the buffer waits for the reader, piece by piece.
  std::string want = "e";
  std::string big;
  for (int i = 0; i < 1000; ++i) big += static_cast<char>('a' + i % 26);
  want += big;
  std::thread writer([&] {
    EXPECT_TRUE(p.writer->Write(big));
    p.writer->CloseWithError(zv::Error("boom"));
  });
  std::string got;
  for (;;) {
    auto chunk = p.reader->Read(3);
    if (!chunk) {
      EXPECT_EQ(chunk.error().Text(), "boom");
      break;
    }
    ASSERT_FALSE(chunk->empty());
    got += *chunk;
  }
  writer.join();
  EXPECT_EQ(got, want);
}

TEST(BufferedPipeTest, ClosingTheReaderFailsAWriteThatWaitsForRoom) {
  auto p = NewPipe(4);
  ASSERT_TRUE(p.writer->Write("abcd"));
  std::thread closer([&] {
    EXPECT_EQ(p.reader->Read(2).value(), "ab");
    (void)p.reader->Close();
  });
  auto st = p.writer->Write("efghijkl");
  closer.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "io: read/write on closed pipe");
  ASSERT_TRUE(p.writer->Close());
}

}  // namespace
}  // namespace zv::platform::io
