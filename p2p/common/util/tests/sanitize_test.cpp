#include "p2p/common/util/sanitize.h"

#include <gtest/gtest.h>

namespace zv::p2p::common::sanitize {
namespace {

TEST(Path, Table) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"repo//a/./b.txt", "repo/a/b.txt"},
      {"../../x/y", "/x/y"},
      {"../../x", "/x"},
      {"my file (1).txt", "my-file--1-.txt"},
      {"Änderung.txt", "Anderung.txt"},
      {"größe.txt", "groesse.txt"},
      {"", "."},
      {"a-b_c:d.txt", "a-b_c:d.txt"},
      {"...", "."},
      {"a/..../b", "a/b"},
      {"/abs/path/", "/abs/path"},
      {"a\\b", "a\\b"},
      {"ÅÆÖÜÞẞ", "AAAEOEUETHSS"},
      {"åæöüþßńōśūÿżł", "aaaeoeuethssnosuyzl"},
      {"日本", "--"},
      {std::string("a\xff" "b", 3), "a-b"},
      {std::string("a\0b", 3), "a-b"},
      {"a/b/../c", "a/b/c"},  // ".." is removed before cleaning, never resolved
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string once = Path(c.in);
    EXPECT_EQ(once, c.out);
    EXPECT_EQ(Path(once), once);
  }
}

TEST(JoinUnder, StaysInsideTheFolder) {
  struct Case {
    const char* folder;
    const char* name;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"/srv/files", "repo/a.bin", "/srv/files/repo/a.bin"},
      {"/srv/files", "../../etc/passwd", "/srv/files/etc/passwd"},
      {"/srv/files", "/etc/passwd", "/srv/files/etc/passwd"},
      {"/srv/files/", "a", "/srv/files/a"},
      {"/", "a/b", "/a/b"},
      {"rel", "x", "rel/x"},
      {"/srv/files", "", nullptr},
      {"/srv/files", "..", nullptr},
      {"/srv/files", "/", nullptr},
      {"/srv/files", "./.", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " + " + c.name);
    auto r = JoinUnder(c.folder, c.name);
    if (c.want == nullptr) {
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_TRUE(r.error().Is(zv::ErrorKind::kInvalidArgument));
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    }
  }
}

}  // namespace
}  // namespace zv::p2p::common::sanitize
