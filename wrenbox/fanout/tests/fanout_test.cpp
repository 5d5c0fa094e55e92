#include "wrenbox/fanout/fanout.h"

#include <gtest/gtest.h>

#include <atomic>

namespace zv::wrenbox::fanout {
namespace {

namespace io = zv::platform::io;

// An input that counts its reads, to show it is read once.
class CountingInput final : public io::ReadCloser {
 public:
  explicit CountingInput(std::string text) : inner_(io::StringReader(std::move(text))) {}
  zv::Result<std::string> Read(size_t max) override {
    auto chunk = inner_->Read(max);
    if (chunk) bytes += chunk->size();
    return chunk;
  }
  zv::Status Close() override { return zv::Ok(); }
  std::size_t bytes = 0;

 private:
  std::unique_ptr<io::ReadCloser> inner_;
};

std::shared_ptr<ReadAllConsumer> Length() {
  return std::make_shared<ReadAllConsumerFunc>([](io::ReadCloser& in) -> zv::Result<Output> {
    auto all = io::ReadAll(in, 1 << 24);
    if (!all) return zv::Fail(all.error());
    return std::make_shared<std::size_t>(all->size());
  });
}
std::shared_ptr<ReadAllConsumer> Failing(std::string text, bool read_first) {
  return std::make_shared<ReadAllConsumerFunc>([=](io::ReadCloser& in) -> zv::Result<Output> {
    if (read_first) (void)io::ReadAll(in, 1 << 24);
    return zv::Fail(zv::Error(text));
  });
}
std::shared_ptr<ReadAllConsumer> Immediate() {
  return std::make_shared<ReadAllConsumerFunc>([](io::ReadCloser&) -> zv::Result<Output> { return std::make_shared<int>(7); });
}

TEST(FanoutTest, EveryConsumerSeesTheWholeInputReadOnce) {
  const std::string data(100'000, 'x');
  CountingInput in(data);
  ReadAllReader r(in, {Length(), Length(), Length()});
  auto results = r.ReadAll();
  ASSERT_TRUE(results.has_value()) << results.error().Text();
  ASSERT_EQ(results->size(), 3u);
  for (const auto& res : *results) EXPECT_EQ(*std::static_pointer_cast<std::size_t>(res), data.size());
  EXPECT_EQ(in.bytes, data.size());
}

TEST(FanoutTest, ErrorsByCase) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::shared_ptr<ReadAllConsumer>> consumers;
    std::string want_error;  // prefix
  };
  const Case cases[] = {
      {"a failing consumer wins over a succeeding one", "abc", {Length(), Failing("bad", true)}, "bad"},
      {"a consumer that stops early ends the copy", "abc", {Immediate(), Length()},
       "fanout multiwriter error: io: read/write on closed pipe "},
      {"the early stop yields to a consumer's error", "abc", {Immediate(), Failing("worse", true)}, "worse"},
      {"an empty input lets an early consumer succeed", "", {Immediate(), Length()}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = io::StringReader(c.input);
    ReadAllReader r(*in, c.consumers);
    auto results = r.ReadAll();
    if (c.want_error.empty()) {
      EXPECT_TRUE(results.has_value());
    } else {
      ASSERT_FALSE(results.has_value());
      EXPECT_EQ(results.error().Text(), c.want_error);
    }
  }
}

}  // namespace
}  // namespace zv::wrenbox::fanout
