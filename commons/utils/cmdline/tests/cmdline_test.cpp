#include "commons/utils/cmdline/cmdline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::commons::utils::cmdline {
namespace {

TEST(ParseVersionFlagTest, FormsAndErrors) {
  struct Case {
    std::vector<std::string> args;
    std::optional<bool> want;
  };
  const Case cases[] = {
      {{}, false},
      {{"-version"}, true},
      {{"--version"}, true},
      {{"-version=false"}, false},
      {{"--version=T"}, true},
      {{"serve", "--nope"}, false},  // options end at the first argument
      {{"--nope"}, std::nullopt},
      {{"-h"}, std::nullopt},
      {{"-help"}, std::nullopt},
      {{"---version"}, std::nullopt},
      {{"--version=maybe"}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<std::string> storage = {"prog"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    int status = 0;
    testing::internal::CaptureStderr();
    auto got = ParseVersionFlag(static_cast<int>(argv.size()), argv.data(), "event", "Show it", status);
    const std::string err = testing::internal::GetCapturedStderr();
    SCOPED_TRACE(c.args.empty() ? "" : c.args.back());
    EXPECT_EQ(got, c.want);
    if (!c.want) {
      EXPECT_EQ(status, 2);
      EXPECT_NE(err.find("Usage of event:\n  -version\n    \tShow it\n"), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

}  // namespace
}  // namespace zv::commons::utils::cmdline
