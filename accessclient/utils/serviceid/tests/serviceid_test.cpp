#include "accessclient/utils/serviceid/serviceid.h"

#include <gtest/gtest.h>

namespace zv::accessclient::utils::serviceid {
namespace {

TEST(ServiceIdTest, ParsesValidIds) {
  struct Case {
    std::string text;
    std::string type;
    std::string instance;
  };
  const Case cases[] = {
      {"zvmt@abc-1_X", "zvmt", "abc-1_X"},
      {"zvgw@01h2xcejqtf2nbrexx3vqjhp41", "zvgw", "01h2xcejqtf2nbrexx3vqjhp41"},
      {"a@b", "a", "b"},
      {"ZV-ACCESS@_", "ZV-ACCESS", "_"},
  };
  for (const auto& c : cases) {
    auto id = Parse(c.text);
    ASSERT_TRUE(id.has_value()) << c.text << ": " << id.error().Text();
    EXPECT_EQ(id->GetServiceType(), c.type);
    EXPECT_EQ(id->GetInstanceId(), c.instance);
    EXPECT_EQ(id->GetFormatName(), c.text);
  }
}

TEST(ServiceIdTest, RefusesInvalidIds) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "invalid service id format: ''"},
      {"zvmt", "invalid service id format: 'zvmt'"},
      {"a@b@c", "invalid service id format: 'a@b@c'"},
      {"@", "invalid service type: ''"},
      {"@abc", "invalid service type: ''"},
      {"zvmt@", "invalid service instance id: ''"},
      {"zv.mt@abc", "invalid service type: 'zv.mt'"},
      {" zvmt@abc", "invalid service type: ' zvmt'"},
      {"zvmt@ab c", "invalid service instance id: 'ab c'"},
      {"zvmt@abc\n", "invalid service instance id: 'abc\n'"},  // a trailing line feed does not match
      {"zvmt\n@abc", "invalid service type: 'zvmt\n'"},
      {"zvmt@ab\xc3\xa9", "invalid service instance id: 'ab\xc3\xa9'"},
      {"zvmt@abc*", "invalid service instance id: 'abc*'"},
      {std::string("zv\0mt@abc", 9), std::string("invalid service type: 'zv\0mt'", 29)},
  };
  for (const auto& c : cases) {
    auto id = Parse(c.text);
    ASSERT_FALSE(id.has_value()) << c.text;
    EXPECT_EQ(id.error().Text(), c.error);
  }
}

TEST(ServiceIdTest, GeneratesLowerCaseUlidInstances) {
  auto a = Generate("zvgw");
  auto b = Generate("zvgw");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->ServiceType, "zvgw");
  for (const auto* id : {&*a, &*b}) {
    ASSERT_EQ(id->InstanceId.size(), 26u);
    EXPECT_LE(id->InstanceId[0], '7');
    for (char c : id->InstanceId) {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) << id->InstanceId;
      EXPECT_EQ(std::string("ilou").find(c), std::string::npos) << id->InstanceId;
    }
    auto reparsed = Parse(id->GetFormatName());
    ASSERT_TRUE(reparsed.has_value());
    EXPECT_EQ(*reparsed, *id);
  }
  EXPECT_NE(a->InstanceId, b->InstanceId);

  auto bad = Generate("zv gw");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "invalid service type: 'zv gw'");
}

}  // namespace
}  // namespace zv::accessclient::utils::serviceid
