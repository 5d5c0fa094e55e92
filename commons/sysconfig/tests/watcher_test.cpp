#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "commons/log/testing/recording_logger.h"

#include "commons/sysconfig/sysconfig.h"
#include "commons/sysconfig/testing/product_home.h"
#include "platform/format/format.h"

namespace zv::commons::sysconfig {
namespace {

using log::testing::RecordingLogger;

using testing::TempProductHome;

// Polls `pred` until it holds; false after 10 s.
bool Eventually(const std::function<bool()>& pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

class WatcherTest : public ::testing::Test {
 protected:
  // Writes the file with a modification time later than any before, so the
  // change is seen however coarse the file system's clock is.
  void Rewrite(const std::string& yaml) {
    TempProductHome::Write(home_.ConfigFile(), yaml);
    struct timespec times[2];
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = ::time(nullptr) + (++bumps_);
    times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, home_.ConfigFile().c_str(), times, 0), 0);
  }

  std::shared_ptr<Holder> LoadWatched(const std::string& yaml, std::vector<std::string> keys,
                                      std::map<std::string, Value> defaults = {}) {
    Rewrite(yaml);
    FileWatchConfig watch;
    watch.context = ctx_;
    watch.updatable_keys = std::move(keys);
    watch.polling_interval = std::chrono::milliseconds(20);
    auto holder = Load(home_.ConfigFile(),
                       {WithLogger(logger_), WithDefaultValues(std::move(defaults)),
                        WithUpdateListeners({[this] { ++first_calls_; return Ok(); },
                                             [this]() -> Status {
                                               ++second_calls_;
                                               return std::unexpected(Error("listener refused"));
                                             }}),
                        WithFileWatcher(watch)});
    EXPECT_TRUE(holder.has_value());
    return holder.value_or(nullptr);
  }

  TempProductHome home_;
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  std::pair<Context, CancelFunc> cancel_ = WithCancel(Context::Background());
  Context ctx_ = cancel_.first;
  std::atomic<int> first_calls_{0};
  std::atomic<int> second_calls_{0};
  int bumps_ = 0;
};

TEST_F(WatcherTest, RefreshesWatchedKeysAndCallsEachListenerOncePerChange) {
  const std::string key = "metadata.logging.application.level";
  auto holder = LoadWatched(
      "shared:\n  logging:\n    application:\n      level: warn\n"
      "metadata:\n  logging:\n    application:\n      level: info\n  port: 8086\n",
      {key});
  ASSERT_EQ(holder->GetString(key).value_or("?"), "info");

  Rewrite(
      "shared:\n  logging:\n    application:\n      level: warn\n"
      "metadata:\n  logging:\n    application:\n      level: debug\n  port: 9999\n");
  ASSERT_TRUE(Eventually([&] { return holder->GetString(key).value_or("?") == "debug"; })) << logger_->All();
  ASSERT_TRUE(Eventually([&] { return first_calls_ == 1 && second_calls_ == 1; }));
  EXPECT_EQ(holder->GetString("metadata.port").value_or("?"), "8086");  // not watched
  EXPECT_TRUE(logger_->Has("Failed to execute update listener func, err: listener refused"));

  // Removed from the file: back to the shared value, as after a restart.
  Rewrite("shared:\n  logging:\n    application:\n      level: warn\nmetadata:\n  port: 9999\n");
  ASSERT_TRUE(Eventually([&] { return holder->GetString(key).value_or("?") == "warn"; }));
  ASSERT_TRUE(Eventually([&] { return first_calls_ >= 2 && second_calls_ >= 2; }));
  EXPECT_EQ(first_calls_, 2);

  // An invalid file changes nothing and calls no listener.
  Rewrite("metadata: [unclosed\n");
  ASSERT_TRUE(Eventually([&] { return logger_->Has("Failed to reload resolvers, err: yaml: line 2"); }));
  EXPECT_EQ(holder->GetString(key).value_or("?"), "warn");

  Rewrite("metadata:\n  logging:\n    application:\n      level: trace\n");
  ASSERT_TRUE(Eventually([&] { return holder->GetString(key).value_or("?") == "trace"; }));
  ASSERT_TRUE(Eventually([&] { return first_calls_ >= 3; }));
  EXPECT_EQ(first_calls_, 3);
}

TEST_F(WatcherTest, PrefixEntriesTakeInAddedAndRemovedKeys) {
  const std::string prefix = "event.logging.application.packages.";
  auto holder = LoadWatched("event:\n  logging:\n    application:\n      packages:\n        db:\n          level: warn\n",
                            {prefix + "*"}, {{prefix + "http.level", "info"}});
  ASSERT_EQ(holder->GetString(prefix + "db.level").value_or("?"), "warn");

  Rewrite("event:\n  logging:\n    application:\n      packages:\n        grpc:\n          level: error\n");
  ASSERT_TRUE(Eventually([&] { return holder->GetString(prefix + "grpc.level").value_or("?") == "error"; }));
  auto db = holder->GetString(prefix + "db.level");
  ASSERT_FALSE(db.has_value());
  EXPECT_NE(db.error().As<ConfigKeyNotFoundError>(), nullptr);
  EXPECT_EQ(holder->GetString(prefix + "http.level").value_or("?"), "info");
}

TEST_F(WatcherTest, StopsWithItsContext) {
  auto holder = LoadWatched("a: 1\n", {"a"});
  cancel_.second();
  ASSERT_TRUE(Eventually([&] { return logger_->Has("Watcher config changes stopped gracefully"); }));
  Rewrite("a: 2\n");
  holder.reset();  // joins the (ended) watcher
  EXPECT_EQ(first_calls_, 0);
}

}  // namespace
}  // namespace zv::commons::sysconfig
