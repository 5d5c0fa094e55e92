#include "accessclient/platform_config_cache/platform_config_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace zv::accessclient::platform_config_cache {
namespace {

class QuietLogger final : public utils::logger::Logger {
 public:
  void Log(utils::logger::Level, const zv::Context&, std::string_view, zv::format::Args) override {}
};

std::shared_ptr<const ConfigValue> Int(int v) { return std::make_shared<TypedConfig<int>>(v); }

int ValueOf(const ConfigData& d) {
  auto* typed = dynamic_cast<const TypedConfig<int>*>(d.Configuration.get());
  return typed ? typed->value : -1;
}

// An access service whose answers a test sets, and which can hold a load
// until the test lets it go.
struct Server {
  std::mutex mu;
  std::map<std::string, std::pair<std::string, std::int64_t>> entries;
  std::atomic<int> loads{0};
  std::promise<void> entered;
  std::shared_future<void> release;
  bool hold = false;

  ConfigLoader Loader() {
    return [this](const zv::Context&, const std::string& key) -> Result<std::pair<std::string, std::int64_t>> {
      ++loads;
      std::pair<std::string, std::int64_t> answer;
      bool wait = false;
      {
        std::lock_guard lock(mu);
        answer = entries[key];
        wait = hold;
        hold = false;
      }
      if (wait) {
        entered.set_value();
        release.wait();
      }
      return answer;
    };
  }
};

class PlatformConfigCacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<PlatformConfigCache> Make(std::chrono::nanoseconds ttl = std::chrono::nanoseconds(0)) {
    return NewConfigLoadingCache(std::make_shared<QuietLogger>(), server_.Loader(), ttl);
  }
  Result<ConfigData> Get(PlatformConfigCache& c) { return c.GetConfig(ctx_, "k", FactoryOf<int>()); }

  // Starts a read of "k" whose load the access service answers with
  // `answer` once the test calls `let_go`; returns when the load is out.
  std::future<Result<ConfigData>> HeldRead(PlatformConfigCache& c, std::pair<std::string, std::int64_t> answer,
                                           std::promise<void>& let_go) {
    {
      std::lock_guard lock(server_.mu);
      server_.entries["k"] = std::move(answer);
      server_.hold = true;
      server_.entered = std::promise<void>();
      server_.release = let_go.get_future().share();
    }
    auto entered = server_.entered.get_future();
    auto read = std::async(std::launch::async, [this, &c] { return Get(c); });
    entered.wait();
    return read;
  }

  const zv::Context ctx_ = zv::Context::Background();
  Server server_;
};

TEST_F(PlatformConfigCacheTest, LoadsOnceAndKeepsTheNewerRevision) {
  auto cache = Make();
  server_.entries["k"] = {"7", 3};
  auto first = Get(*cache);
  ASSERT_TRUE(first);
  EXPECT_EQ(ValueOf(*first), 7);
  EXPECT_EQ(first->Revision, 3);
  ASSERT_TRUE(Get(*cache));
  EXPECT_EQ(server_.loads.load(), 1);

  struct Case {
    const char* what;
    int value;
    std::int64_t revision;
    bool stored;
  };
  const Case cases[] = {
      {"older revision", 1, 2, false},
      {"same revision", 8, 3, true},
      {"newer revision", 9, 5, true},
      {"older than the newest", 2, 4, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cache->StoreConfig(ctx_, "k", Int(c.value), c.revision), c.stored) << c.what;
  }
  auto now = Get(*cache);
  ASSERT_TRUE(now);
  EXPECT_EQ(ValueOf(*now), 9);
  EXPECT_EQ(now->Revision, 5);
}

// A load that started before an update event must not put its older answer
// over the event's newer revision.
TEST_F(PlatformConfigCacheTest, LoadRacingAnUpdateKeepsTheNewerRevision) {
  auto cache = Make();
  std::promise<void> let_go;
  auto read = HeldRead(*cache, {"3", 3}, let_go);
  ASSERT_TRUE(cache->StoreConfig(ctx_, "k", Int(4), 4));
  let_go.set_value();
  auto loaded = read.get();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Revision, 3);  // the caller gets what it loaded

  auto cached = Get(*cache);
  ASSERT_TRUE(cached);
  EXPECT_EQ(ValueOf(*cached), 4);
  EXPECT_EQ(cached->Revision, 4);
  EXPECT_EQ(server_.loads.load(), 1);
}

TEST_F(PlatformConfigCacheTest, LoadRacingAnInvalidationStoresNothing) {
  using Invalidate = std::function<void(PlatformConfigCache&)>;
  const std::pair<const char*, Invalidate> cases[] = {
      {"flush", [](PlatformConfigCache& c) { c.Clean(); }},
      {"drop", [](PlatformConfigCache& c) { c.Drop("k"); }},
  };
  for (const auto& [what, invalidate] : cases) {
    SCOPED_TRACE(what);
    auto cache = Make();
    server_.loads = 0;
    std::promise<void> let_go;
    auto read = HeldRead(*cache, {"1", 1}, let_go);
    invalidate(*cache);
    let_go.set_value();
    ASSERT_TRUE(read.get());
    {
      std::lock_guard lock(server_.mu);
      server_.entries["k"] = {"2", 2};
    }
    auto fresh = Get(*cache);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->Revision, 2);
    EXPECT_EQ(server_.loads.load(), 2);
  }
}

TEST_F(PlatformConfigCacheTest, AgeLimitWhileTheStreamIsDown) {
  using Clock = std::chrono::steady_clock;
  auto cache = Make();
  server_.entries["k"] = {"1", 1};
  ASSERT_TRUE(Get(*cache));
  // Down: everything stored is too old at once.
  cache->LimitAge(std::chrono::nanoseconds(1), Clock::time_point::max());
  ASSERT_TRUE(Get(*cache));
  EXPECT_EQ(server_.loads.load(), 2);
  // Live again: what was stored before stays bounded, what comes after not.
  cache->LimitAge(std::chrono::nanoseconds(1), Clock::now());
  ASSERT_TRUE(Get(*cache));
  EXPECT_EQ(server_.loads.load(), 3);
  ASSERT_TRUE(Get(*cache));
  EXPECT_EQ(server_.loads.load(), 3);
  cache->LimitAge(std::chrono::nanoseconds(0), Clock::time_point::max());
  ASSERT_TRUE(Get(*cache));
  EXPECT_EQ(server_.loads.load(), 3);
}

TEST_F(PlatformConfigCacheTest, FactoryAndLoaderFailures) {
  auto cache = Make();
  auto no_factory = cache->GetConfig(ctx_, "k", ConfigFactory());
  ASSERT_FALSE(no_factory);
  EXPECT_EQ(no_factory.error().Text(), "no factory for key : k");

  server_.entries["k"] = {"not json", 1};
  EXPECT_FALSE(Get(*cache));
  server_.entries["k"] = {"", 4};
  auto empty = Get(*cache);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Configuration, nullptr);
  EXPECT_EQ(empty->Revision, 4);
  ASSERT_TRUE(Get(*cache));
  EXPECT_EQ(server_.loads.load(), 3);  // neither the failure nor the empty text is cached
}

}  // namespace
}  // namespace zv::accessclient::platform_config_cache
