#include "metadata/base/messages.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "commons/appinfo/appinfo.h"
#include "commons/log/testing/recording_logger.h"
#include "commons/sysconfig/testing/product_home.h"
#include "metadata/base/testing/metadata_home.h"
#include "platform/testing/sync.h"

namespace zv::metadata::base {
namespace {

using commons::log::testing::RecordingLogger;
using commons::sysconfig::testing::TempProductHome;
using namespace std::chrono_literals;

constexpr const char* kMasterKey = "00112233445566778899aabbccddeeff";
constexpr const char* kJoinKey = "aabbccddeeff00112233445566778899";

class MessagesTest : public testing::MetadataHome {
 protected:
  std::shared_ptr<ConfigBearer> Bearer(const std::string& yaml) {
    WriteConfig(yaml);
    auto bearer = NewConfigBearer(zv::Context::Background(), home_, std::make_shared<RecordingLogger>());
    EXPECT_TRUE(bearer.has_value());
    return bearer.value_or(nullptr);
  }

  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
};

TEST_F(MessagesTest, CompletionReportsSecondsToThreeDecimals) {
  auto bearer = Bearer("metadata:\n  port: 8123\n");
  const auto now = std::chrono::steady_clock::now();
  const struct {
    std::chrono::milliseconds took;
    const char* want;
  } cases[] = {
      {2500ms, "Metadata (zvmt) service initialization completed in 2.500 seconds. Listening on port: 8123"},
      {0ms, "Metadata (zvmt) service initialization completed in 0.000 seconds. Listening on port: 8123"},
      {61234ms, "Metadata (zvmt) service initialization completed in 61.234 seconds. Listening on port: 8123"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InitializationDoneMessage(now - c.took, *bearer, now), c.want);
  }
}

TEST_F(MessagesTest, StartMessage) {
  const auto v = commons::appinfo::Version();
  EXPECT_EQ(InitializationStartMessage("/srv/home/var"),
            "Metadata (zvmt) service initialization started. Version: " + v.Name() + " Revision: " + v.Revision() +
                " PID: " + std::to_string(::getpid()) + " Home: /srv/home/var");
}

TEST_F(MessagesTest, MasterKeyWrittenAfterStartLetsResolutionFinish) {
  TempProductHome::Write(dir_.SecurityDir() + "/join.key", kJoinKey, 0600);
  auto bearer = Bearer("shared:\n  security:\n    bootstrapKeysReadTimeoutSecs: 60\n");
  Status st;
  std::thread resolver([&] { st = MustResolveSecurityKeys(zv::Context::Background(), *bearer, logger_); });
  // The key appears once the resolver has seen it missing.
  platform::testing::Eventually([&] { return !logger_->Matching("Master key is missing").empty(); }, 60s);
  TempProductHome::Write(dir_.SecurityDir() + "/master.key", kMasterKey, 0600);
  resolver.join();
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_FALSE(logger_->Matching("Master key is missing").empty());
  EXPECT_FALSE(logger_->Has("panic"));
}

TEST_F(MessagesTest, CorruptedJoinKeyEndsTheStart) {
  TempProductHome::Write(dir_.SecurityDir() + "/master.key", kMasterKey, 0600);
  for (const char* join_key : {"zz112233445566778899aabbccddeeff", "abc"}) {
    SCOPED_TRACE(join_key);
    logger_ = std::make_shared<RecordingLogger>();
    TempProductHome::Write(dir_.SecurityDir() + "/join.key", join_key, 0600);
    auto bearer = Bearer("shared:\n  security:\n    bootstrapKeysReadTimeoutSecs: 60\n");
    Status st = MustResolveSecurityKeys(zv::Context::Background(), *bearer, logger_);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text().rfind("Cluster join: Failed resolving join key: Corrupted join key: ", 0), 0u)
        << st.error().Text();
    EXPECT_TRUE(logger_->Has("panic " + st.error().Text()));
    EXPECT_EQ(st.error().Text().find(join_key), std::string::npos);
  }
}

}  // namespace
}  // namespace zv::metadata::base
