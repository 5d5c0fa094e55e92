#include <gtest/gtest.h>

#include "accessclient/models/errors.h"
#include "platform/format/format.h"

namespace zv::accessclient::models {
namespace {

TEST(AccessErrorsTest, TextsQuoteAndEscapeTheFields) {
  const AccessError plain{"NOT_FOUND", "no such user", ""};
  EXPECT_EQ(plain.ErrorText(), "models.AccessError{Code:\"NOT_FOUND\", Message:\"no such user\", Detail:\"\"}\n");

  const AccessError odd{"", "say \"hi\"\n100%", "tab\there"};
  EXPECT_EQ(odd.ErrorText(),
            "models.AccessError{Code:\"\", Message:\"say \\\"hi\\\"\\n100%\", Detail:\"tab\\there\"}\n");

  const AccessErrors all{404, {plain, odd}};
  EXPECT_EQ(all.ErrorText(), "statusCode: 404,\n " + plain.ErrorText() + "\n" + odd.ErrorText() + "\n");
  EXPECT_EQ((AccessErrors{500, {}}.ErrorText()), "statusCode: 500,\n ");
}

TEST(AccessErrorsTest, ErrorValuesCarryTheRecord) {
  const AccessErrors all{401, {AccessError{"UNAUTHORIZED", "token refused", ""}}};
  const Error err = ToError(all);
  EXPECT_EQ(err.Text(), all.ErrorText());
  const Error wrapped = Errorf("calling access: %w", err);
  const AccessErrors* found = AsAccessErrors(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->StatusCode, 401);
  EXPECT_EQ(found->Errors.at(0).Message, "token refused");
  EXPECT_EQ(AsAccessError(wrapped), nullptr);

  const Error one = ToError(all.Errors[0]);
  ASSERT_NE(AsAccessError(one), nullptr);
  EXPECT_EQ(AsAccessError(one)->Code, "UNAUTHORIZED");
}

TEST(AccessErrorsTest, ReadFromAnErrorBody) {
  auto got = Unmarshal<AccessErrors>(R"({"errors":[{"code":"C","message":"M"}],"extra":true})");
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->Errors.size(), 1u);
  EXPECT_EQ(got->Errors[0].Code, "C");
  EXPECT_EQ(got->Errors[0].Detail, "");
  EXPECT_EQ(got->StatusCode, 0);
}

}  // namespace
}  // namespace zv::accessclient::models
