#include "metadata/util/serviceid/serviceid.h"

#include <gtest/gtest.h>

namespace zv::metadata::util::serviceid {
namespace {

TEST(ServiceIdTest, Parses) {
  const struct {
    const char* text;
    int type;
    const char* canonical;
    const char* string;
    std::int64_t level;
    bool complete;
  } cases[] = {
      {"zvmt@m1", 1, "zvmt", "zvmt@m1", 100, false},
      {"zvdp@abc", 2, "zvdp", "zvdp@abc", 200, true},
      {"zv-depotrix@abc", 2, "zvdp", "zvdp@abc", 200, true},
      {"zvqn@q", 3, "zvqn", "zvqn@q", 300, false},
      {"zvui@x", 4, "zvui", "zvui@x", 0, false},
      {"zvmt@ any thing/ok", 1, "zvmt", "zvmt@ any thing/ok", 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto id = FromString(c.text);
    ASSERT_TRUE(id.has_value()) << id.error().Text();
    EXPECT_EQ(id->ServiceType(), c.type);
    EXPECT_EQ(id->ServiceTypeString(), c.canonical);
    EXPECT_EQ(id->String(), c.string);
    EXPECT_EQ(id->ServiceTypeWriteLevel(), c.level);
    EXPECT_EQ(id->ServiceTypeBaseModelComplete(), c.complete);
  }
}

TEST(ServiceIdTest, Refuses) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"", "can't parse empty string to service id"},
      {"zvmt@", "uniqueServiceId (the part after @) can't be empty"},
      {"@abc", "unsupported service type: ''"},
      {"ZVMT@abc", "unsupported service type: 'ZVMT'"},
      {"zvau@abc", "unsupported service type: 'zvau'"},
      {"zvgw@abc", "unsupported service type: 'zvgw'"},
      {"zvmt@a@b", "service Id: zvmt@a@b is malformed"},
      {"zvmt", "service Id: zvmt is malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto id = FromString(c.text);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().Text(), c.want);
  }
}

TEST(ServiceIdTest, NumbersOutsideTheTable) {
  const ServiceId id(9, "x");
  EXPECT_EQ(id.ServiceTypeString(), "");
  EXPECT_EQ(id.ServiceTypeWriteLevel(), 0);
  EXPECT_EQ(id.String(), "@x");
  EXPECT_FALSE(id.ServiceTypeBaseModelComplete());
}

}  // namespace
}  // namespace zv::metadata::util::serviceid
