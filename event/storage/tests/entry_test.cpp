#include "event/storage/entry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zv::event::storage {
namespace {

using commons::crypto::NewSecretKey;

commons::crypto::SecretKeyGetter Getter(commons::crypto::SecretKeyPtr key, std::atomic<int>* calls = nullptr) {
  return [key, calls]() -> Result<commons::crypto::SecretKeyPtr> {
    if (calls) ++*calls;
    return key;
  };
}

TEST(SubscriptionsEntryTest, WritesKeysInEntryOrderAndNullsForAbsentParts) {
  Subscription s;
  s.Key = "a1";
  s.Enabled = true;
  s.EventFilter.Domain = "artifact";
  s.Handlers.push_back({"https://h/x", "enc", "clear", "", {}});
  Subscription bare;
  bare.Key = "b1";
  SubscriptionsValue v({std::make_shared<const Subscription>(s), std::make_shared<const Subscription>(bare)});
  EXPECT_EQ(v.ToJson().value(),
            R"([{"key":"a1","description":"","enabled":true,"event_filter":{"domain":"artifact","event_types":null,)"
            R"("criteria":null},"handlers":[{"url":"https://h/x","secret":"enc","proxy":"","custom_http_headers":null,)"
            R"("handler_type":"webhook"}],"version":"1"},{"key":"b1","description":"","enabled":false,)"
            R"("event_filter":{"domain":"","event_types":null,"criteria":null},"handlers":null,"version":"1"}])");
  SubscriptionsValue back;
  ASSERT_TRUE(back.FromJson(*v.ToJson()));
  ASSERT_EQ(back.Snapshot()->Stored().size(), 2u);
  Subscription expected = s;
  expected.Handlers[0].ClearTextSecret.clear();  // never written
  EXPECT_EQ(*back.Snapshot()->Stored()[0], expected);
  EXPECT_EQ(*back.Snapshot()->Stored()[1], bare);
}

TEST(SubscriptionsEntryTest, ReadsKeysInAnyOrderAndRefusesWhatItCannotRead) {
  SubscriptionsValue v;
  ASSERT_TRUE(v.FromJson(R"([{"version":"1","handlers":[{"handler_type":"webhook","custom_http_headers":)"
                         R"([{"value":"v","name":"n"}],"url":"u"}],"event_filter":{"criteria":{"x":[1]},)"
                         R"("event_types":[],"domain":"d"},"key":"k"}])"));
  const auto& s = *v.Snapshot()->Stored().at(0);
  EXPECT_EQ(s.Key, "k");
  EXPECT_FALSE(s.Enabled);  // absent
  EXPECT_EQ(s.EventFilter.EventTypes, std::vector<std::string>{});
  EXPECT_EQ(s.EventFilter.Criteria, nlohmann::json::parse(R"({"x":[1]})"));
  EXPECT_EQ(s.Handlers.at(0).CustomHttpHeaders, (std::vector<HttpHeader>{{"n", "v"}}));

  struct Case {
    const char* name;
    std::string text;
    std::string error;
  } const cases[] = {
      {"version 2", R"([{"key":"a","version":"2"}])", "unexpected schema version: 2 (instead of 1)"},
      {"no version", R"([{"key":"a"}])", "unexpected schema version:  (instead of 1)"},
      {"foreign handler", R"([{"key":"a","version":"1","handlers":[{"handler_type":"email"}]}])", "invalid handler"},
      {"handler without type", R"([{"key":"a","version":"1","handlers":[{"url":"u"}]}])", "invalid handler"},
      {"not an array", R"({"key":"a"})", "malformed event.subscriptions entry: not an array"},
      {"lone brace", "{", "malformed event.subscriptions entry: not JSON"},
      {"key of another type", R"([{"key":1,"version":"1"}])",
       "malformed event.subscriptions entry: \"key\" is not a string"},
      {"deep", std::string(100000, '[') + std::string(100000, ']'),
       "malformed event.subscriptions entry: nested too deeply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SubscriptionsValue bad;
    auto st = bad.FromJson(c.text);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
  }
  SubscriptionsValue bad;
  auto st = bad.FromJson(R"([{"key":"a","version":"2"}])");
  ASSERT_NE(st.error().As<BadVersionError>(), nullptr);
  EXPECT_EQ(st.error().As<BadVersionError>()->Actual, "2");
}

TEST(SubscriptionsEntryTest, ClonesShareOneDecryptionPerRevision) {
  auto key = NewSecretKey("0123456789abcdef");
  std::atomic<int> calls = 0;
  Subscription s;
  s.Key = "a1";
  s.Handlers.push_back({"https://h", commons::crypto::EncryptWithSecretKey("s3cret", Getter(key)).value(), "", "", {}});
  s.Handlers.push_back({"https://none", "", "", "", {}});
  SubscriptionsValue stored({std::make_shared<const Subscription>(s)});
  SubscriptionsValue read;
  ASSERT_TRUE(read.FromJson(stored.ToJson().value()));

  std::vector<std::thread> readers;
  std::vector<std::shared_ptr<const DecryptedList>> seen(8);
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&, i] {
      auto copy = read.Clone();
      seen[i] = static_cast<SubscriptionsValue&>(*copy).Snapshot()->Decrypted(Getter(key, &calls)).value();
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(calls.load(), 1);
  for (const auto& d : seen) EXPECT_EQ(d, seen[0]);
  EXPECT_EQ(seen[0]->List[0]->Handlers[0].ClearTextSecret, "s3cret");
  EXPECT_EQ(seen[0]->List[0]->Handlers[1].ClearTextSecret, "");
  EXPECT_EQ(read.Snapshot()->Stored()[0]->Handlers[0].ClearTextSecret, "");  // the stored record is untouched

  SubscriptionsValue other;
  ASSERT_TRUE(other.FromJson(stored.ToJson().value()));
  auto wrong = other.Snapshot()->Decrypted(Getter(NewSecretKey("fedcba9876543210")));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Text().starts_with("failed decrypting secret key for subscription 'a1': key-id does not match"))
      << wrong.error().Text();
  EXPECT_TRUE(other.Snapshot()->Decrypted(Getter(key)));  // a failure is not kept
}

}  // namespace
}  // namespace zv::event::storage
