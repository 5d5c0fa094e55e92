#include "replicator/utils/utils.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/http/testing/recorder.h"
#include "platform/testing/temp_dir.h"
#include "replicator/log/log.h"

namespace zv::replicator::utils {
namespace {

namespace http = zv::platform::http;

// Collects what the process logger writes during a test.
class CapturedLog {
 public:
  CapturedLog()
      : previous_(log::SetForTesting(log::NewDefaultLogger(log::kDebugLevel, [this](std::string_view t) { text += t; }))) {}
  ~CapturedLog() { log::SetForTesting(previous_); }
  std::string text;

 private:
  std::shared_ptr<log::Logger> previous_;
};

TEST(FromRequestTest, BearerTokens) {
  struct Case {
    const char* header;
    const char* token;  // null: an error
  };
  const Case cases[] = {
      {"Bearer abc", "abc"},   {"Bearer    abc", "abc"}, {"Bearer\tabc", "abc"}, {" Bearer abc ", "abc"},
      {"bearer abc", nullptr}, {"Bearer", nullptr},      {"Bearer a b", nullptr}, {"", nullptr},
      {"Basic abc", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto r = http::testing::MakeRequest("GET", "/api/v1/x", {{"Authorization", c.header}});
    r.SetPeer("10.0.0.7:5555", "127.0.0.1:8048", false);
    auto token = FromRequest(r);
    if (c.token != nullptr) {
      ASSERT_TRUE(token.has_value());
      EXPECT_EQ(*token, c.token);
    } else {
      ASSERT_FALSE(token.has_value());
      EXPECT_NE(token.error().Text().find("/api/v1/x"), std::string::npos);
      EXPECT_NE(token.error().Text().find("10.0.0.7:5555"), std::string::npos);
      if (std::string_view(c.header).size() > 6) {
        EXPECT_EQ(token.error().Text().find(std::string_view(c.header).substr(6)), std::string::npos);
      }
    }
  }
}

TEST(AddAllTest, CopiesEveryValueUnderCanonicalNames) {
  EXPECT_EQ(AddAll(nullptr, nullptr).error().Text(), "cannot copy to nil dst");
  http::Header dst{{"X-Keep", "1"}, {"Content-Type", "a"}};
  ASSERT_TRUE(AddAll(&dst, nullptr).has_value());
  EXPECT_EQ(dst.size(), 2u);
  http::Header src{{"content-type", "b"}, {"x-multi", "1"}, {"X-MULTI", "2"}};
  ASSERT_TRUE(AddAll(&dst, &src).has_value());
  EXPECT_EQ(dst.Values("Content-Type"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(dst.Values("X-Multi"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(dst.Get("X-Keep"), "1");
  bool canonical = false;
  for (const auto& [name, value] : dst) canonical |= name == "X-Multi";
  EXPECT_TRUE(canonical);
}

TEST(ToUpperFirstLetterTest, Texts) {
  EXPECT_EQ(ToUpperFirstLetter("x"), "X");
  EXPECT_EQ(ToUpperFirstLetter(""), "");
  EXPECT_EQ(ToUpperFirstLetter("error occured"), "Error occured");
  EXPECT_EQ(ToUpperFirstLetter("token authentication failed"), "Token authentication failed");
}

TEST(WaitForFileTest, WaitsEveryTwoSecondsUntilTheFileExists) {
  CapturedLog log;
  platform::testing::TempDir dir;
  const std::string path = dir.Path() + "/replicator.depotrix.yaml";
  int sleeps = 0;
  WaitForFile(path, [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, std::chrono::seconds(2));
    if (++sleeps == 2) std::ofstream(path) << "x";
  });
  EXPECT_EQ(sleeps, 2);
  EXPECT_NE(log.text.find("Info: Waiting for file " + path), std::string::npos) << log.text;
  EXPECT_NE(log.text.find("Info: Found file:  replicator.depotrix.yaml"), std::string::npos) << log.text;
}

TEST(WaitForFileTest, AnUnreadablePathCountsAsFound) {
  CapturedLog log;
  platform::testing::TempDir dir;
  std::ofstream(dir.Path() + "/plain") << "x";
  // A path below a regular file fails with "not a directory".
  const auto existence = IsExists(dir.Path() + "/plain/child");
  EXPECT_TRUE(existence.exists);
  EXPECT_TRUE(existence.error.has_value());
  WaitForFile(dir.Path() + "/plain/child", [](std::chrono::milliseconds) { FAIL() << "slept"; });
}

TEST(CreateFileIfMissingTest, CreatesOnceAndKeepsAnExistingFile) {
  CapturedLog log;
  platform::testing::TempDir dir;
  const std::string path = dir.Path() + "/f";
  CreateFileIfMissing(path, "first");
  CreateFileIfMissing(path, "second");
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "first");
  EXPECT_NE(log.text.find("already exists - no need to create"), std::string::npos);
}

TEST(RecoverFromPanicTest, StopsTheFailureAndLogsIt) {
  CapturedLog log;
  RecoverFromPanic([] { throw std::runtime_error("disk gone"); });
  EXPECT_NE(log.text.find("Info: disk gone: "), std::string::npos);
  EXPECT_NE(log.text.find("Error: Recovered from:  disk gone\n"), std::string::npos) << log.text;
  std::string before = log.text;
  RecoverFromPanic([] {});
  EXPECT_EQ(log.text, before);
}

}  // namespace
}  // namespace zv::replicator::utils
