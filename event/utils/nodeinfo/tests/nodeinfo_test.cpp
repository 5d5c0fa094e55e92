#include "event/utils/nodeinfo/nodeinfo.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "commons/utils/panicutil/panicutil.h"

namespace zv::event::utils::nodeinfo {
namespace {

TEST(ConvertToEventServiceIdTest, KeepsTheInstanceOrFailsWithTheParserMessage) {
  struct Case {
    std::string access_id;
    std::string want_id;
    std::string want_error;
  };
  const Case cases[] = {
      {"zvau@01abc", "zvev@01abc", ""},
      {"zvau@01abc@x", "", "invalid service id format: 'zvau@01abc@x'"},
      {"zvau", "", "invalid service id format: 'zvau'"},
      {"zvau@", "", "invalid service instance id: ''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.access_id);
    auto id = ConvertToEventServiceId(c.access_id);
    if (c.want_error.empty()) {
      ASSERT_TRUE(id) << id.error().Text();
      EXPECT_EQ(id->GetFormatName(), c.want_id);
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().Text(), c.want_error);
    }
  }
}

// The failure unwinds to main, which ends the program with 2.
TEST(ConvertToEventServiceIdDeathTest, AnInvalidIdEndsTheStartWithTwo) {
  EXPECT_EXIT(std::exit(commons::utils::panicutil::ExitStatusOf([] { convertToEventServiceIdOrPanic("zvau"); })),
              testing::ExitedWithCode(2),
              "^invalid service id format: 'zvau'\n$");
}

TEST(NodeInfoTest, AddressesAreRecordedPerServer) {
  auto h = NewHolder({"zvev", "01abc"}, "");
  EXPECT_EQ(h->NodeId(), "");
  EXPECT_FALSE(h->GetListenAddress(kRest));
  h->SetActualListenAddress(kRest, {"127.0.0.1", 8061});
  h->SetActualListenAddress(kRest, {"127.0.0.1", 9061});
  ASSERT_TRUE(h->GetListenAddress(kRest));
  EXPECT_EQ(h->GetListenAddress(kRest)->String(), "127.0.0.1:9061");
  EXPECT_EQ((TcpAddress{"::1", 1}.String()), "[::1]:1");
  EXPECT_FALSE(h->GetListenAddress(kGrpc));
}

}  // namespace
}  // namespace zv::event::utils::nodeinfo
