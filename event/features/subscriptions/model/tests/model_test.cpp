#include "event/features/subscriptions/model/model.h"

#include <gtest/gtest.h>

#include "commons/log/testing/recording_logger.h"

namespace zv::event::features::subscriptions::model {
namespace {

TEST(SubscriptionFormTest, ReaderDefaultsAndRefusals) {
  auto on = ReadSubscription(R"({"key":"a1","event_filter":{"domain":"d","event_types":["t"]},"handlers":[]})");
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->Enabled);
  EXPECT_EQ(on->Handlers, std::vector<webhookHandler>{});
  EXPECT_TRUE(on->EventFilter.Criteria.is_null());
  EXPECT_FALSE(ReadSubscription(R"({"key":"a1","enabled":false})").value().Enabled);
  EXPECT_FALSE(ReadSubscription(R"({"key":"a1"})").value().Handlers.has_value());

  struct Case {
    const char* name;
    std::string body;
    std::string error;
  } const cases[] = {
      {"foreign handler", R"({"handlers":[{"handler_type":"email"}]})", "invalid handler"},
      {"handler without type", R"({"handlers":[{"url":"x"}]})", "invalid handler"},
      {"handler that is no object", R"({"handlers":[1]})", "invalid handler"},
      {"key of another type", R"({"key":1})", "cannot read \"key\": number expected"},
      {"lone brace", "{", "malformed JSON"},
      {"deep", std::string(100000, '[') + std::string(100000, ']'), "JSON nested too deeply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ReadSubscription(c.body);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.error);
  }
}

TEST(SubscriptionFormTest, WriterOrderAndOmissions) {
  subscription s;
  s.Key = "a1";
  s.EventFilter.Domain = "d";
  s.Handlers = std::vector<webhookHandler>{{"webhook", "https://h", "*****", "", {}}};
  EXPECT_EQ(WriteSubscription(s).dump(),
            R"({"key":"a1","enabled":true,"event_filter":{"domain":"d","event_types":null,"criteria":null},)"
            R"("handlers":[{"handler_type":"webhook","url":"https://h","secret":"*****"}]})");
  s.Description = "x";
  s.Handlers->front().Proxy = "p";
  s.Handlers->front().CustomHttpHeaders = {{"n", "v"}};
  s.Handlers.reset();
  EXPECT_EQ(WriteSubscription(s).dump(),
            R"({"key":"a1","description":"x","enabled":true,"event_filter":{"domain":"d","event_types":null,)"
            R"("criteria":null},"handlers":null})");
  EXPECT_EQ(WriteTestReport({"t", "SUCCESS", "ok", "", {}}).dump(),
            R"({"event_type":"t","result":"SUCCESS","message":"ok"})");
  EXPECT_EQ(WriteTestReport({"t", "FAILURE", "no", "500", {"a"}}).dump(),
            R"({"event_type":"t","result":"FAILURE","message":"no","http_response_status":"500","details":["a"]})");
}

TEST(SubscriptionFormTest, MappingKeepsSecretsOutOfTheRestForm) {
  auto form = ReadSubscription(
                  R"({"key":"a1","event_filter":{"domain":"d","event_types":["t"],"criteria":{"r":1}},"handlers":[)"
                  R"({"handler_type":"webhook","url":"https://a","secret":"s3cret","proxy":"p",)"
                  R"("custom_http_headers":[{"name":"n","value":"v"}]},)"
                  R"({"handler_type":"webhook","url":"https://b","secret":""}]})")
                  .value();
  auto stored = mapToStorage(form).value();
  ASSERT_EQ(stored.Handlers.size(), 2u);
  EXPECT_EQ(stored.Handlers[0], (storage::WebhookHandler{"https://a", "", "s3cret", "p", {{"n", "v"}}}));
  EXPECT_EQ(stored.EventFilter.Criteria, nlohmann::json::parse(R"({"r":1})"));

  auto back = mapToSubscription(stored).value();
  EXPECT_EQ(back.Handlers->at(0).Secret, "*****");
  EXPECT_EQ(back.Handlers->at(1).Secret, "");
  stored.Handlers[0].ClearTextSecret.clear();
  stored.Handlers[0].Secret = "abc123.aesgcm128.xyz";  // as read from the entry before decryption
  EXPECT_EQ(mapToSubscription(stored).value().Handlers->at(0).Secret, "*****");
  form.Handlers->at(0).Secret = "*****";
  EXPECT_EQ(back, form);

  subscription keyless;
  EXPECT_EQ(mapToStorage(keyless).error().Text(), "Cannot convert nil");
}

TEST(SubscriptionValidatorTest, CreateAndUpdateUseTheirSchemas) {
  auto logger = std::make_shared<commons::log::testing::RecordingLogger>();
  auto v = NewSubscriptionJsonValidator(logger, utils::jsonschema::NewJsonValidator(logger).value()).value();
  const std::string body = R"({"key":"a1","event_filter":{"domain":"ab","event_types":[]},"handlers":[]})";
  const auto ctx = zv::Context::Background();
  EXPECT_TRUE(v->ValidateSubscriptionRequest(ctx, body));
  auto update = v->ValidateUpdateRequest(ctx, body);
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().Text().substr(0, 7), "(root):");
}

}  // namespace
}  // namespace zv::event::features::subscriptions::model
