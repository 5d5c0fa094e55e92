#include "api/protoutil/text.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "api/protoutil/testing/wire.h"
#include "api/protoutil/tests/tree/protoutil_tree.pb.h"

namespace zv::api::protoutil {
namespace {

using zv::test::leaf::Leaf;
using zv::test::tree::Tree;

struct TextCase {
  const char* name;
  std::function<void(Tree&)> fill;
  const char* text;
};

class CompactTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(CompactTextTest, PrintsTheSetFields) {
  Tree tree;
  GetParam().fill(tree);
  EXPECT_EQ(CompactText(tree), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompactTextTest,
    ::testing::Values(
        TextCase{"Empty", [](Tree&) {}, ""},
        TextCase{"ZeroScalarsAreNotPrinted",
                 [](Tree& t) {
                   t.set_label("");
                   t.set_flag(false);
                   t.set_color(zv::test::tree::NO_COLOR);
                 },
                 ""},
        TextCase{"Scalars",
                 [](Tree& t) {
                   t.set_label("x");
                   t.set_color(zv::test::tree::RED);
                   t.set_flag(true);
                 },
                 R"(label:"x" color:RED flag:true )"},
        TextCase{"UnnamedEnumNumber",
                 [](Tree& t) { t.set_color(static_cast<zv::test::tree::Color>(7)); }, "color:7 "},
        TextCase{"NestedMessage",
                 [](Tree& t) {
                   auto* leaf = t.mutable_leaf();
                   leaf->set_name("n");
                   leaf->set_big(std::numeric_limits<uint64_t>::max());
                   leaf->set_delta(-3);
                   leaf->set_f32(7);
                 },
                 R"(leaf:<name:"n" big:18446744073709551615 delta:-3 f32:7 > )"},
        TextCase{"PresentEmptyMessage", [](Tree& t) { t.mutable_leaf(); }, "leaf:<> "},
        TextCase{"ListsRepeatTheName",
                 [](Tree& t) {
                   t.add_leaves()->set_name("a");
                   t.add_leaves()->set_name("b");
                   t.add_colors(zv::test::tree::RED);
                   t.add_colors(static_cast<zv::test::tree::Color>(9));
                   t.add_tags("a");
                   t.add_tags("a");
                 },
                 R"(leaves:<name:"a" > leaves:<name:"b" > colors:RED colors:9 tags:"a" tags:"a" )"},
        TextCase{"WrapperPresentEmpty", [](Tree& t) { t.mutable_note(); }, "note:<> "},
        TextCase{"WrapperWithValue", [](Tree& t) { t.mutable_note()->set_value("v"); },
                 R"(note:<value:"v" > )"},
        TextCase{"OneofMemberSetToEmpty", [](Tree& t) { t.set_word(""); }, R"(word:"" )"},
        TextCase{"OneofMessageMember", [](Tree& t) { t.mutable_other()->set_name("o"); },
                 R"(other:<name:"o" > )"},
        TextCase{"Escapes", [](Tree& t) { t.set_label("a\"b\\c\n\t\r\x01\xc3\xa9'"); },
                 R"(label:"a\"b\\c\n\t\r\001\303\251'" )"},
        TextCase{"Bytes", [](Tree& t) { t.mutable_leaf()->set_raw(std::string("\0\xff", 2)); },
                 R"(leaf:<raw:"\000\377" > )"},
        TextCase{"FloatingPoint",
                 [](Tree& t) {
                   t.mutable_leaf()->set_ratio(0.1);
                   t.mutable_leaf()->set_weight(1.5f);
                 },
                 "leaf:<ratio:0.1 weight:1.5 > "},
        TextCase{"UnrecognisedFieldsFollow",
                 [](Tree& t) {
                   // label "x", then field 99 (varint 5) and 100 (bytes "hi"),
                   // neither declared.
                   ASSERT_TRUE(
                       t.ParseFromString(testing::Unhex("0A 01 78 98 06 05 A2 06 02 68 69")));
                 },
                 R"(label:"x" 99:5 100:"hi" )"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CompactTextTest, StaysOnOneLine) {
  Tree tree;
  tree.set_label("line one\nline two");
  tree.add_leaves()->set_name("\n");
  EXPECT_EQ(CompactText(tree).find('\n'), std::string::npos);
}

}  // namespace
}  // namespace zv::api::protoutil
