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
#include "platform/context/tasks.h"
#include "platform/format/format.h"

namespace zv::commons::sysconfig {
namespace {

using log::testing::RecordingLogger;

using testing::Eventually;
using testing::TempProductHome;

class WatcherTest : public ::testing::Test {
 protected:
  void Rewrite(const std::string& yaml) { writer_.Write(home_.ConfigFile(), yaml); }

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
  testing::NewerWriter writer_;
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

// Files whose new version is not newer than the one the watcher saw last.
TEST_F(WatcherTest, SeesChangesThatDoNotMoveTheTimeForward) {
  const std::string key = "a";
  struct Case {
    std::string name;
    std::function<void(const std::string& path, const std::string& yaml, time_t seen)> replace;
  };
  const Case cases[] = {
      {"an older file moved over it",
       [](const std::string& path, const std::string& yaml, time_t seen) {
         const std::string side = path + ".new";
         TempProductHome::Write(side, yaml);
         TempProductHome::SetModificationTime(side, seen - 3600);
         ASSERT_EQ(::rename(side.c_str(), path.c_str()), 0);
       }},
      {"a copy that keeps the same time",
       [](const std::string& path, const std::string& yaml, time_t seen) {
         TempProductHome::Write(path, yaml);
         TempProductHome::SetModificationTime(path, seen);
       }},
      {"a clock stepped back",
       [](const std::string& path, const std::string& yaml, time_t seen) {
         TempProductHome::Write(path, yaml);
         TempProductHome::SetModificationTime(path, seen - 60);
       }},
  };
  auto holder = LoadWatched("a: start\n", {key});
  std::string yaml = "a: start\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st{};
    ASSERT_EQ(::stat(home_.ConfigFile().c_str(), &st), 0);
    const std::string want = "v" + std::string(&c - cases + 1, 'x');  // a new size each time
    yaml = "a: " + want + "\n";
    c.replace(home_.ConfigFile(), yaml, st.st_mtim.tv_sec);
    ASSERT_TRUE(Eventually([&] { return holder->GetString(key).value_or("?") == want; })) << logger_->All();
  }
}

// A listener that lets the last handle go: the watcher cannot join itself, so
// a task of the watch context's owner stops it, and joining that owner sees
// the watcher end.
TEST_F(WatcherTest, LastHandleDroppedByAListenerIsStoppedByTheContextsOwner) {
  auto owner = std::make_shared<TaskOwner>();
  const Context owned = WithTaskOwner(ctx_, owner);
  Rewrite("a: 1\n");
  FileWatchConfig watch;
  watch.context = owned;
  watch.updatable_keys = {"a"};
  watch.polling_interval = std::chrono::milliseconds(20);
  auto slot = std::make_shared<std::shared_ptr<Holder>>();
  std::atomic<bool> dropped{false};
  auto holder = Load(home_.ConfigFile(), {WithLogger(logger_),
                                          WithUpdateListeners({[slot, &dropped] {
                                            slot->reset();  // the last handle goes here
                                            dropped = true;
                                            return Ok();
                                          }}),
                                          WithFileWatcher(watch)});
  ASSERT_TRUE(holder.has_value());
  *slot = std::move(*holder);
  Rewrite("a: 2\n");
  ASSERT_TRUE(Eventually([&] { return dropped.load(); }));
  owner->Join();
  EXPECT_TRUE(logger_->Has("Watcher config changes stopped gracefully"));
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
