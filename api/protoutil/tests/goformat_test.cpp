// Generated types printed through the Go-verb formatter, as log lines and
// error texts print them.
#include "api/protoutil/goformat.h"

#include <gtest/gtest.h>

#include "api/protoutil/tests/tree/protoutil_tree.pb.h"
#include "platform/format/format.h"

namespace zv::test::tree {
// What each generated package does, so that lookup by argument finds it.
using ::zv::api::protoutil::GoFormat;
}  // namespace zv::test::tree

namespace {

using zv::format::Sprintf;
using zv::test::tree::Color;
using zv::test::tree::Tree;

TEST(GoFormatTest, VerbsOnMessagesAndEnumerations) {
  Tree tree;
  tree.set_label("x");
  tree.set_color(zv::test::tree::GREEN);
  const auto unnamed = static_cast<Color>(9);
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {Sprintf("%v", tree), R"(label:"x" color:GREEN )"},
      {Sprintf("%+v", tree), R"(label:"x" color:GREEN )"},
      {Sprintf("%s", tree), R"(label:"x" color:GREEN )"},
      {Sprintf("heartbeat: %v", Tree()), "heartbeat: "},
      {Sprintf("%v", tree.color()), "GREEN"},
      {Sprintf("%s", tree.color()), "GREEN"},
      {Sprintf("%v", unnamed), "9"},
      {Sprintf("%d", tree.color()), "2"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
