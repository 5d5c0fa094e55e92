#include "metadata/model/version/repo/lead_hash.h"

#include <gtest/gtest.h>

namespace zv::metadata::model::version::repo {
namespace {

TEST(HashLeadPathTest, KnownDigests) {
  struct Case {
    std::string_view path;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {"a", "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases) EXPECT_EQ(HashLeadPath(c.path), c.want) << c.path;
}

TEST(HashLeadPathTest, LetterCaseMattersAndBytesAreTakenAsTheyAre) {
  EXPECT_NE(HashLeadPath("org/App.jar"), HashLeadPath("org/app.jar"));
  // An embedded NUL is part of the path, not its end.
  EXPECT_NE(HashLeadPath(std::string_view("a\0b", 3)), HashLeadPath("a"));
  EXPECT_EQ(HashLeadPath("a/b").size(), 64u);
}

}  // namespace
}  // namespace zv::metadata::model::version::repo
