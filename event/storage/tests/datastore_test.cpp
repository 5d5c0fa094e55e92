#include "event/storage/datastore.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "accessclient/service/tests/standin_client_fixture.h"
#include "commons/log/testing/recording_logger.h"

namespace zv::event::storage {
namespace {

using namespace std::chrono_literals;
using commons::crypto::NewSecretKey;
using commons::crypto::SecretKeyPtr;

Subscription Sub(std::string key, std::string secret = "") {
  Subscription s;
  s.Key = std::move(key);
  s.Enabled = true;
  s.EventFilter.Domain = "artifact";
  s.EventFilter.EventTypes = std::vector<std::string>{"deployed"};
  s.Handlers.push_back({"https://hooks.example/" + s.Key, "", std::move(secret), "", {{"X-A", "1"}}});
  return s;
}

std::vector<std::string> Keys(const SubscriptionList& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s->Key);
  return out;
}

class DatastoreTest : public accessclient::service::StandinClientFixture {
 protected:
  DatastoreTest() : StandinClientFixture("zvev@abc") {}

  // A store over a platform configuration service of its own, as each node has.
  std::shared_ptr<Datastore> NewStore(std::chrono::nanoseconds deadline = 0ns) {
    auto key = key_;
    return NewAccessDatastore(std::make_shared<commons::log::testing::RecordingLogger>(), client_->NewPlatformConfigService(5ms, deadline),
                              [key]() -> Result<SecretKeyPtr> { return key; });
  }
  nlohmann::json Entry() const {
    auto stored = standin_->Config(kSubscriptionsConfigKey);
    return stored ? nlohmann::json::parse(stored->config()) : nlohmann::json();
  }

  SecretKeyPtr key_ = NewSecretKey("0123456789abcdef");
  zv::Context ctx_ = zv::Context::Background();
};

TEST_F(DatastoreTest, LifecycleOfTheEntry) {
  auto store = NewStore();
  EXPECT_TRUE(store->GetAll(ctx_).value()->empty());
  EXPECT_TRUE(store->Update(ctx_, Sub("a1")).error().Is(kNotFoundError));
  EXPECT_TRUE(store->Remove(ctx_, "a1").error().Is(kNotFoundError));

  ASSERT_TRUE(store->Insert(ctx_, Sub("a1", "s3cret")));
  Subscription bare = Sub("b1");
  bare.Handlers.clear();
  ASSERT_TRUE(store->Insert(ctx_, bare));
  const auto before = Entry();
  EXPECT_TRUE(store->Insert(ctx_, Sub("a1")).error().Is(kConflictError));
  EXPECT_EQ(Entry(), before);

  // The secret is stored encrypted and read back in clear, also by another node.
  const std::string stored_secret = before[0]["handlers"][0]["secret"];
  EXPECT_NE(stored_secret, "s3cret");
  EXPECT_EQ(commons::crypto::Decrypt(stored_secret, *key_).value(), "s3cret");
  EXPECT_TRUE(before[1]["handlers"].is_null());
  EXPECT_FALSE(before[0]["handlers"][0].contains("ClearTextSecret"));
  auto other = NewStore();
  auto a1 = other->GetByKey(ctx_, "a1").value();
  ASSERT_TRUE(a1.has_value());
  EXPECT_EQ((*a1)->Handlers[0].ClearTextSecret, "s3cret");
  EXPECT_TRUE((*other->GetByKey(ctx_, "b1").value())->Handlers.empty());
  EXPECT_FALSE(other->GetByKey(ctx_, "zz").value().has_value());
  EXPECT_EQ(Keys(other->GetByKeys(ctx_, {"b1", "a1", "zz", "b1"}).value()),
            (std::vector<std::string>{"b1", "a1", "b1"}));

  // An update without a secret stores none; a new secret gets a fresh value.
  ASSERT_TRUE(store->Update(ctx_, Sub("a1")));
  EXPECT_EQ(Entry()[0]["handlers"][0]["secret"], "");
  EXPECT_EQ((*store->GetByKey(ctx_, "a1").value())->Handlers[0].ClearTextSecret, "");
  ASSERT_TRUE(store->Update(ctx_, Sub("a1", "s3cret")));
  EXPECT_NE(Entry()[0]["handlers"][0]["secret"], stored_secret);

  ASSERT_TRUE(store->Remove(ctx_, "a1"));
  ASSERT_TRUE(store->Remove(ctx_, "b1"));
  EXPECT_EQ(Entry(), nlohmann::json::array());
  EXPECT_TRUE(store->GetAll(ctx_).value()->empty());
}

TEST_F(DatastoreTest, EntriesItCannotReadFailEveryOperation) {
  struct Case {
    const char* name;
    std::string entry;
    std::string error;
  } const cases[] = {
      {"version 2", R"([{"key":"a1","version":"2","handlers":null}])", "unexpected schema version: 2 (instead of 1)"},
      {"foreign handler", R"([{"key":"a1","version":"1","handlers":[{"handler_type":"email","url":"x"}]}])",
       "invalid handler"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->PutConfig(std::string(kSubscriptionsConfigKey), c.entry);
    auto store = NewStore(1s);
    EXPECT_EQ(store->GetAll(ctx_).error().Text(), c.error);
    EXPECT_EQ(store->GetByKey(ctx_, "a1").error().Text(), c.error);
    EXPECT_EQ(store->GetByKeys(ctx_, {"a1"}).error().Text(), c.error);
    EXPECT_EQ(store->Remove(ctx_, "a1").error().Text(), c.error);
    for (auto st : {store->Insert(ctx_, Sub("b1")), store->Update(ctx_, Sub("a1"))}) {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Verbose().find(c.error), std::string::npos) << st.error().Verbose();
    }
  }
}

TEST_F(DatastoreTest, RacingInsertsOfTwoNodes) {
  auto a = NewStore(), b = NewStore();
  for (int round = 0; round < 5; ++round) {
    const std::string ka = "a" + std::to_string(round), kb = "b" + std::to_string(round);
    Status sa, sb;
    std::thread ta([&] { sa = a->Insert(ctx_, Sub(ka)); }), tb([&] { sb = b->Insert(ctx_, Sub(kb)); });
    ta.join();
    tb.join();
    ASSERT_TRUE(sa && sb);
    const std::string same = "s" + std::to_string(round);
    std::thread tc([&] { sa = a->Insert(ctx_, Sub(same)); }), td([&] { sb = b->Insert(ctx_, Sub(same)); });
    tc.join();
    td.join();
    EXPECT_EQ(bool(sa) + bool(sb), 1);
    const Status& lost = sa ? sb : sa;
    EXPECT_TRUE(lost.error().Is(kConflictError)) << lost.error().Verbose();
  }
  const auto entry = Entry();
  ASSERT_EQ(entry.size(), 15u);
  std::multiset<std::string> keys;
  for (const auto& e : entry) keys.insert(e["key"].get<std::string>());
  for (int round = 0; round < 5; ++round) {
    for (const char* p : {"a", "b", "s"}) EXPECT_EQ(keys.count(p + std::to_string(round)), 1u);
  }
}

}  // namespace
}  // namespace zv::event::storage
