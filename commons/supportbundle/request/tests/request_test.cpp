#include "commons/supportbundle/request/request.h"

#include <gtest/gtest.h>

namespace zv::commons::supportbundle {
namespace {

TEST(BundleRequestTest, BodiesReplaceOnlyTheMembersTheyHold) {
  const auto defaults = DefaultSupportBundleRequest(std::chrono::system_clock::now());
  EXPECT_TRUE(defaults.Parameters.Configuration && defaults.Parameters.System && defaults.Parameters.Logs.Include);
  EXPECT_EQ(defaults.Parameters.ThreadDump.Count, 1);
  EXPECT_EQ(defaults.Parameters.Logs.StartDate.size(), 10u);

  auto r = defaults;
  ASSERT_TRUE(DecodeBundleRequest(R"({"name":"n","parameters":{"logs":{"include":false},"thread_dump":{"interval":5},)"
                                  R"("other":1}})",
                                  r));
  EXPECT_EQ(r.Name, "n");
  EXPECT_EQ(r.Description, "");
  EXPECT_FALSE(r.Parameters.Logs.Include);
  EXPECT_EQ(r.Parameters.Logs.EndDate, defaults.Parameters.Logs.EndDate);
  EXPECT_EQ(r.Parameters.ThreadDump.Count, 1);
  EXPECT_EQ(r.Parameters.ThreadDump.Interval, 5);

  for (const char* bad : {R"({"parameters":{"thread_dump":{"count":1.5}}})", R"({"parameters":{"system":"yes"}})",
                          R"({"parameters":[]})", "[]", "{"}) {
    auto keep = defaults;
    EXPECT_FALSE(DecodeBundleRequest(bad, keep)) << bad;
    EXPECT_EQ(keep.Parameters.ThreadDump.Count, 1) << bad;
  }
}

TEST(BundleRequestTest, OptionsRefuseDatesThatDoNotParse) {
  BundleParameters p;
  p.Logs.StartDate = "2024-01-01";
  p.Logs.EndDate = "2024-01-02";
  auto none = [] { return std::vector<ConfigFile>{}; };
  auto ok = BundleOptions(p, none, "/nonexistent", nullptr);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 4u);
  p.Logs.StartDate = "2024-02-30";
  EXPECT_EQ(BundleOptions(p, none, "/x", nullptr).error().Text(),
            "failed parsing start date for log collection: parsing time \"2024-02-30\" as \"2006-01-02\": cannot "
            "parse \"2024-02-30\" as date");
  p.Logs.StartDate = "2024-01-01";
  p.Logs.EndDate = "yesterday";
  EXPECT_TRUE(BundleOptions(p, none, "/x", nullptr).error().Text().starts_with("failed parsing end date"));
  p.Logs.StartDate = "";  // from the earliest log
  p.Logs.EndDate = "";    // up to now
  EXPECT_EQ(BundleOptions(p, none, "/x", nullptr).value().size(), 4u);
  p.Logs.Include = false;
  p.System = false;
  p.Configuration = false;
  EXPECT_EQ(BundleOptions(p, none, "/x", nullptr).value().size(), 1u);  // the dumps are always taken
}

}  // namespace
}  // namespace zv::commons::supportbundle
