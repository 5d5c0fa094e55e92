#include "event/utils/jsonschema/jsonschema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "commons/log/testing/recording_logger.h"

namespace zv::event::utils::jsonschema {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string Body(std::string key, std::string handler, std::string filter = R"({"domain":"artifact","event_types":["deployed"]})") {
  return R"({"key":")" + key + R"(","event_filter":)" + filter + R"(,"handlers":[)" + handler + "]}";
}
const std::string kHook = R"({"handler_type":"webhook","url":"https://h.example/x","secret":""})";

class JsonSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto v = NewJsonValidator(logger_);
    ASSERT_TRUE(v) << v.error().Text();
    validator_ = *v;
    for (auto [name, out] : {std::pair{"/subscription", &subscription_}, {"/update_subscription", &update_},
                             {"/support_bundle", &bundle_}}) {
      auto s = validator_->CompileSchema(name);
      ASSERT_TRUE(s) << s.error().Text();
      *out = *s;
    }
  }
  // The messages of a validation; empty when the body is valid.
  std::vector<std::string> Messages(std::string_view body, const CompiledSchema& schema) const {
    auto st = validator_->Validate(zv::Context::Background(), body, schema);
    if (st) return {};
    const auto* m = ValidationMessages(st.error());
    EXPECT_NE(m, nullptr) << st.error().Text();
    return m ? *m : std::vector<std::string>{"?"};
  }

  std::shared_ptr<commons::log::testing::RecordingLogger> logger_ =
      std::make_shared<commons::log::testing::RecordingLogger>();
  std::shared_ptr<JsonValidator> validator_;
  std::shared_ptr<const CompiledSchema> subscription_, update_, bundle_;
};

TEST_F(JsonSchemaTest, SubscriptionBodies) {
  struct Case {
    const char* name;
    std::string body;
    bool update;
    bool valid;
    std::string field;  // of the first message
  } const cases[] = {
      {"a1", Body("a1", kHook), false, true, ""},
      {"A_b-2", Body("A_b-2", kHook), false, true, ""},
      {"one character", Body("a", kHook), false, false, "key"},
      {"digit first", Body("1a", kHook), false, false, "key"},
      {"underscore first", Body("_a", kHook), false, false, "key"},
      {"dash first", Body("-a", kHook), false, false, "key"},
      {"no handlers, no types", Body("a1", "", R"({"domain":"artifact","event_types":[]})"), false, true, ""},
      {"ftp url", Body("a1", R"({"handler_type":"webhook","url":"ftp://h/x","secret":""})"), false, false, ""},
      {"relative url", Body("a1", R"({"handler_type":"webhook","url":"https/x y","secret":""})"), false, false, ""},
      {"null criteria", Body("a1", kHook, R"({"domain":"artifact","event_types":[],"criteria":null})"), false, false,
       ""},
      {"object criteria", Body("a1", kHook, R"({"domain":"artifact","event_types":[],"criteria":{"a":1}})"), false,
       true, ""},
      {"foreign handler", Body("a1", R"({"handler_type":"email","url":"https://h","secret":""})"), false, false, ""},
      {"missing secret", Body("a1", R"({"handler_type":"webhook","url":"https://h"})"), false, false, ""},
      {"unknown member", R"({"key":"a1","event_filter":{"domain":"ab","event_types":[]},"handlers":[],"x":1})", false,
       false, "(root)"},
      {"update without key", R"({"event_filter":{"domain":"ab","event_types":[]},"handlers":[],"enabled":false})",
       true, true, ""},
      {"key in an update", Body("a1", kHook), true, false, "(root)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto messages = Messages(c.body, c.update ? *update_ : *subscription_);
    EXPECT_EQ(messages.empty(), c.valid) << ::testing::PrintToString(messages);
    if (!c.valid && !messages.empty() && !std::string(c.field).empty()) {
      EXPECT_EQ(messages[0].substr(0, messages[0].find(':')), c.field) << messages[0];
    }
  }
  // Nested fields are dotted paths.
  auto ftp = Messages(Body("a1", R"({"handler_type":"webhook","url":"ftp://h/x","secret":""})"), *subscription_);
  EXPECT_THAT(ftp, ::testing::Contains(HasSubstr("handlers.0")));
}

TEST_F(JsonSchemaTest, BodiesThatAreNoJsonGiveOneMessage) {
  EXPECT_THAT(Messages("", *subscription_), ElementsAre("Failed to validate json: empty payload"));
  EXPECT_THAT(Messages("{", *subscription_), ElementsAre("Failed to validate json: JSON syntax error"));
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_THAT(Messages(deep, *subscription_), ElementsAre("Failed to validate json: JSON syntax error"));
  EXPECT_THAT(logger_->Lines(), ::testing::Contains(HasSubstr("Failed to validate json; error: ")));
}

TEST_F(JsonSchemaTest, HugeStringsAreCheckedWithoutRecursion) {
  EXPECT_TRUE(Messages(Body("a" + std::string(1 << 20, 'b'), kHook), *subscription_).empty());
  EXPECT_FALSE(Messages(Body("a" + std::string(1 << 20, 'b') + "!", kHook), *subscription_).empty());
  const std::string date = std::string(100000, '1');
  auto m = Messages(R"({"parameters":{"logs":{"start_date":")" + date + R"("}}})", *bundle_);
  EXPECT_THAT(m, ElementsAre("parameters.logs.start_date: String should be a valid date"));
}

TEST_F(JsonSchemaTest, SupportBundleBodies) {
  struct Case {
    const char* name;
    std::string body;
    bool valid;
  } const cases[] = {
      {"logs off", R"({"parameters":{"logs":{"include":false}}})", true},
      {"dates", R"({"parameters":{"logs":{"start_date":"2024-02-29","end_date":"2024-03-01"}}})", true},
      {"no such day", R"({"parameters":{"logs":{"start_date":"2023-02-29"}}})", false},
      {"negative count", R"({"parameters":{"thread_dump":{"count":-1}}})", false},
      {"fractional count", R"({"parameters":{"thread_dump":{"count":1.5}}})", true},
      {"unknown top-level member", R"({"x":1})", false},
      {"unknown parameter", R"({"parameters":{"other":1}})", true},
      {"name", R"({"name":"n"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Messages(c.body, *bundle_).empty(), c.valid);
  }
}

TEST_F(JsonSchemaTest, ValidationsRunInParallel) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong = 0;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const bool good = (i + t) % 2 == 0;
        if (Messages(Body(good ? "a1" : "1a", kHook), *subscription_).empty() != good) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(JsonSchemaSetTest, BrokenSetsFailToLoadOrCompile) {
  auto logger = std::make_shared<commons::log::testing::RecordingLogger>();
  const SchemaFile no_id[] = {{"a.json", R"({"type":"object"})"}};
  EXPECT_FALSE(NewJsonValidatorFromFiles(logger, no_id));
  const SchemaFile not_json[] = {{"a.json", "{"}};
  EXPECT_FALSE(NewJsonValidatorFromFiles(logger, not_json));
  const SchemaFile bad[] = {{"a.json", R"({"$id":"a","properties":{"x":{"$ref":"/missing"}}})"},
                            {"b.json", R"({"$id":"b","properties":{"x":{"type":"string","pattern":"(["}}})"},
                            {"c.json", R"({"$id":"c","format":"email"})"}};
  auto v = NewJsonValidatorFromFiles(logger, bad);
  ASSERT_TRUE(v);
  for (const char* name : {"/a", "/b", "/c", "/d"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE((*v)->CompileSchema(name));
  }
}

}  // namespace
}  // namespace zv::event::utils::jsonschema
