#include "commons/securitykeys/securitykeys.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "commons/log/testing/recording_logger.h"

#include "commons/crypto/secret_key.h"
#include "commons/sysconfig/testing/product_home.h"
#include "platform/format/format.h"

namespace zv::commons::securitykeys {
namespace {

using log::testing::RecordingLogger;

using sysconfig::testing::TempProductHome;
using namespace std::chrono_literals;

constexpr std::string_view kMasterHex = "000102030405060708090a0b0c0d0e0f";
constexpr std::string_view kJoinHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
class ResolveTest : public ::testing::Test {
 protected:
  std::shared_ptr<const sysconfig::Holder> Holder() {
    auto holder = sysconfig::Load(home_.ConfigFile(), {sysconfig::WithLogger(log::NilLogger())});
    EXPECT_TRUE(holder.has_value());
    return *holder;
  }
  std::string MasterPath() const { return home_.SecurityDir() + "/master.key"; }
  std::string JoinPath() const { return home_.SecurityDir() + "/join.key"; }

  TempProductHome home_;
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
};

TEST_F(ResolveTest, PresentKeysResolveAtOnce) {
  TempProductHome::Write(MasterPath(), std::string(kMasterHex) + "\n");
  TempProductHome::Write(JoinPath(), std::string(kJoinHex) + "\n");
  auto resolver = NewResolver({WithLogger(logger_), WithTimeout(2min)});
  ASSERT_TRUE(resolver->Resolve(Context::Background(), Holder()));
  EXPECT_TRUE(logger_->Has("debug Resolving master key with 2m0s timeout"));
  EXPECT_TRUE(logger_->Has("debug Cluster join: Resolving join key with 2m0s timeout"));
  EXPECT_TRUE(logger_->Has("debug Master key resolved successfully"));
  EXPECT_TRUE(logger_->Has("debug Cluster join: Join key resolved successfully"));
  EXPECT_FALSE(logger_->Has("Pending"));
}

TEST_F(ResolveTest, WaitsForKeysWrittenLater) {
  std::thread writer([this] {
    std::this_thread::sleep_for(2s);  // another program of the platform, a little later
    TempProductHome::Write(MasterPath(), std::string(kMasterHex) + "\n");
    TempProductHome::Write(JoinPath(), std::string(kJoinHex) + "\n");
  });
  auto resolver = NewResolver({WithLogger(logger_), WithTimeout(20s)});
  auto st = resolver->Resolve(Context::Background(), Holder());
  writer.join();
  EXPECT_TRUE(st.has_value()) << st.error().Text();
}

TEST_F(ResolveTest, FailsCleanlyAtItsTimeOut) {
  struct Case {
    std::string name;
    std::string master;  // empty: no file
    std::string join;
    std::string error;
  };
  const Case cases[] = {
      {"NoKeys", "", "", "Failed resolving master key: failed resolving 'shared.security.masterKey' key; file does not exist: " + MasterPath()},
      {"NoJoinKey", std::string(kMasterHex), "",
       "Cluster join: Failed resolving join key: failed resolving 'shared.security.joinKey' key; file does not exist: " +
           JoinPath()},
      {"EmptyMasterKey", "\n", "", "Failed resolving master key: master key is empty"},
      {"EmptyJoinKey", std::string(kMasterHex), " \n", "Cluster join: Failed resolving join key: join key is empty"},
  };
  for (const Case& c : cases) {
    std::remove(MasterPath().c_str());
    std::remove(JoinPath().c_str());
    if (!c.master.empty()) TempProductHome::Write(MasterPath(), c.master);
    if (!c.join.empty()) TempProductHome::Write(JoinPath(), c.join);
    auto st = NewResolver({WithLogger(logger_), WithTimeout(1500ms)})->Resolve(Context::Background(), Holder());
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().Text(), c.error) << c.name;
  }
  EXPECT_FALSE(logger_->Has("Pending"));  // nothing is due before 5 s
}

TEST_F(ResolveTest, CorruptJoinKeyEndsTheWaitAtOnce) {
  TempProductHome::Write(MasterPath(), std::string(kMasterHex));
  TempProductHome::Write(JoinPath(), "not-hex");
  auto resolver = NewResolver({WithTimeout(10min), WithJoinKeyEncodingChecker([](std::string_view key) -> Status {
                                 if (crypto::DecodeSecretKeyFromHex(key)) return Ok();
                                 return std::unexpected(Error("encoding/hex: invalid byte"));
                               })});
  auto st = resolver->Resolve(Context::Background(), Holder());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "Cluster join: Failed resolving join key: Corrupted join key: encoding/hex: invalid byte");
}

// A holder that only serves the two keys, counting the reads.
class KeyHolder final : public sysconfig::Holder {
 public:
  std::function<Result<crypto::SecretKeyPtr>()> master;
  std::function<Result<std::string>()> join = [] { return std::string(kJoinHex); };
  mutable std::atomic<int> master_reads{0};

  std::shared_ptr<sysconfig::FileHandler> FileHandler() const override { return nullptr; }
  Result<std::string> GetJoinKey() const override { return join(); }
  Result<crypto::SecretKeyPtr> GetMasterKey() const override {
    ++master_reads;
    return master();
  }
  Result<std::string> GetRawString(std::string_view) const override { return std::string(); }
  std::string GetRouterBaseUrl() const override { return {}; }
  Result<std::string> GetString(std::string_view) const override { return std::string(); }
  std::string GetStringOrDefault(std::string_view, std::string_view d) const override { return std::string(d); }
  std::string PrintableEffectiveConfig() const override { return {}; }
  Status Unmarshal(const sysconfig::Record&) const override { return Ok(); }
};

TEST(ResolveUnusableMasterKeyTest, EndsTheWaitAfterOneRead) {
  struct Case {
    std::string name;
    std::function<Result<crypto::SecretKeyPtr>()> master;
    std::string error;
  };
  const Case cases[] = {
      {"NotHex", [] { return crypto::DecodeSecretKeyFromHex("zz"); },
       "Failed resolving master key: encoding/hex: invalid byte: U+007A 'z'"},
      {"WrongSize", [] { return crypto::DecodeSecretKeyFromHex("00112233445566778899"); },
       "Failed resolving master key: master key must be 128 or 256 bits long, got 80 bits"},
      {"Unreadable", []() -> Result<crypto::SecretKeyPtr> { return std::unexpected(Error("read /k: is a directory")); },
       "Failed resolving master key: read /k: is a directory"},
  };
  for (const Case& c : cases) {
    auto holder = std::make_shared<KeyHolder>();
    holder->master = c.master;
    auto st = NewResolver({WithTimeout(3s)})->Resolve(Context::Background(), holder);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().Text(), c.error) << c.name;
    EXPECT_EQ(holder->master_reads, 1) << c.name;
  }
}

TEST(ResolveEndedContextTest, IsAnErrorNotASuccess) {
  auto holder = std::make_shared<KeyHolder>();
  holder->master = [] { return crypto::DecodeSecretKeyFromHex(kMasterHex); };
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto st = NewResolver()->Resolve(ctx, holder);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "Failed resolving master key: context canceled");
}

}  // namespace
}  // namespace zv::commons::securitykeys
