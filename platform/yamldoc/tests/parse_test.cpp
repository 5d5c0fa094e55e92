#include <gtest/gtest.h>

#include "platform/yamldoc/document.h"
#include "platform/yamldoc/tests/tree.h"

namespace zv::platform::yamldoc {
namespace {

using testing::Find;
using testing::FindKey;

TEST(ResolvePlainTagTest, FollowsTheCoreSchema) {
  struct Case {
    std::string_view text;
    std::string_view tag;
  };
  const Case cases[] = {
      {"", kNullTag},       {"~", kNullTag},        {"null", kNullTag},   {"Null", kNullTag},
      {"NULL", kNullTag},   {"nULL", kStrTag},      {"true", kBoolTag},   {"False", kBoolTag},
      {"TRUE", kBoolTag},   {"yes", kStrTag},       {"on", kStrTag},      {"y", kStrTag},
      {"12", kIntTag},      {"-3", kIntTag},        {"+4", kIntTag},      {"0o17", kIntTag},
      {"0x1F", kIntTag},    {"0x", kStrTag},        {"1_000", kStrTag},   {"12abc", kStrTag},
      {"1.5", kFloatTag},   {"1e3", kFloatTag},     {"-.5", kFloatTag},   {"1.", kFloatTag},
      {".inf", kFloatTag},  {"-.Inf", kFloatTag},   {".NaN", kFloatTag},  {"1e+06", kFloatTag},
      {".", kStrTag},       {"1e", kStrTag},        {"-", kStrTag},       {"2001-12-14", kStrTag},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolvePlainTag(c.text), c.tag) << c.text;
}

struct ScalarCase {
  std::string name;
  std::string yaml;
  std::vector<std::string> path;
  std::string tag;
  Style style;
  std::string value;
};

void PrintTo(const ScalarCase& c, std::ostream* os) { *os << c.name; }

class ScalarParseTest : public ::testing::TestWithParam<ScalarCase> {};

TEST_P(ScalarParseTest, ReadsKindTagStyleAndText) {
  const ScalarCase& c = GetParam();
  auto doc = Document::Parse(c.yaml);
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  Node* n = Find(doc->Root(), c.path);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->kind, Kind::kScalar);
  EXPECT_EQ(n->tag, c.tag);
  EXPECT_EQ(n->style, c.style);
  EXPECT_EQ(n->value, c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Scalars, ScalarParseTest,
    ::testing::Values(
        ScalarCase{"PlainInt", "a: 8082\n", {"a"}, "!!int", Style::kPlain, "8082"},
        ScalarCase{"QuotedNumberIsText", "a: \"123\"\n", {"a"}, "!!str", Style::kDoubleQuoted, "123"},
        ScalarCase{"SingleQuotedEscape", "a: 'it''s'\n", {"a"}, "!!str", Style::kSingleQuoted, "it's"},
        ScalarCase{"PlainYesIsText", "a: yes\n", {"a"}, "!!str", Style::kPlain, "yes"},
        ScalarCase{"ExplicitBoolTagWins", "a: !!bool yes\n", {"a"}, "!!bool", Style::kPlain, "yes"},
        ScalarCase{"ExplicitStrTag", "a: !!str 12\n", {"a"}, "!!str", Style::kPlain, "12"},
        ScalarCase{"NonSpecificTag", "a: ! 12\n", {"a"}, "!!str", Style::kPlain, "12"},
        ScalarCase{"VerbatimTag", "a: !<tag:yaml.org,2002:int> 5\n", {"a"}, "!!int", Style::kPlain, "5"},
        ScalarCase{"CustomTag", "a: !secret x\n", {"a"}, "!secret", Style::kPlain, "x"},
        ScalarCase{"EmptyValueIsNull", "a:\nb: 1\n", {"a"}, "!!null", Style::kPlain, ""},
        ScalarCase{"EmptyValueAtEnd", "a:", {"a"}, "!!null", Style::kPlain, ""},
        ScalarCase{"TildeIsNull", "a: ~\n", {"a"}, "!!null", Style::kPlain, "~"},
        ScalarCase{"FloatText", "a: 2.0\n", {"a"}, "!!float", Style::kPlain, "2.0"},
        ScalarCase{"HashInsideWord", "a: b#c # note\n", {"a"}, "!!str", Style::kPlain, "b#c"},
        ScalarCase{"ColonInsideWord", "u: http://h:80/p?q=1\n", {"u"}, "!!str", Style::kPlain, "http://h:80/p?q=1"},
        ScalarCase{"PlainFoldsLines", "a: one\n  two\n\n  three\nb: 1\n", {"a"}, "!!str", Style::kPlain,
                   "one two\nthree"},
        ScalarCase{"TrailingBlanksDropped", "a: text   \n", {"a"}, "!!str", Style::kPlain, "text"},
        ScalarCase{"DoubleQuotedEscapes", "a: \"t\\tu\\u00e9\\x41\\\"\\\\\"\n", {"a"}, "!!str",
                   Style::kDoubleQuoted, "t\tu\xC3\xA9" "A\"\\"},
        ScalarCase{"DoubleQuotedFolds", "a: \"one  \n   two\n\n   three\"\n", {"a"}, "!!str", Style::kDoubleQuoted,
                   "one two\nthree"},
        ScalarCase{"EscapedLineBreak", "a: \"one\\\n   two\"\n", {"a"}, "!!str", Style::kDoubleQuoted, "onetwo"},
        ScalarCase{"SingleQuotedFolds", "a: 'one\n  two'\n", {"a"}, "!!str", Style::kSingleQuoted, "one two"},
        ScalarCase{"LiteralClip", "a: |\n  x\n   y\n\nb: 1\n", {"a"}, "!!str", Style::kLiteral, "x\n y\n"},
        ScalarCase{"LiteralStrip", "a: |-\n  x\n\n", {"a"}, "!!str", Style::kLiteral, "x"},
        ScalarCase{"LiteralKeep", "a: |+\n  x\n\n\nb: 1\n", {"a"}, "!!str", Style::kLiteral, "x\n\n\n"},
        ScalarCase{"LiteralIndentIndicator", "a: |2\n    x\n  y\n", {"a"}, "!!str", Style::kLiteral, "  x\ny\n"},
        ScalarCase{"LiteralEmpty", "a: |\nb: 1\n", {"a"}, "!!str", Style::kLiteral, ""},
        ScalarCase{"LiteralKeepsHashLines", "a: |\n  # not a comment\n", {"a"}, "!!str", Style::kLiteral,
                   "# not a comment\n"},
        ScalarCase{"FoldedJoinsLines", "a: >\n  one\n  two\n\n  three\n    more\n  four\n", {"a"}, "!!str",
                   Style::kFolded, "one two\nthree\n  more\nfour\n"},
        ScalarCase{"FlowSequenceItem", "a: [x, \"y\", 'z']\n", {"a", "1"}, "!!str", Style::kDoubleQuoted, "y"},
        ScalarCase{"FlowMappingValue", "a: {b: 1, c: [2, 3]}\n", {"a", "c", "1"}, "!!int", Style::kPlain, "3"},
        ScalarCase{"FlowKeyWithoutValue", "a: {b, c: 1}\n", {"a", "b"}, "!!null", Style::kPlain, ""},
        ScalarCase{"FlowPairInSequence", "a: [b: c]\n", {"a", "0", "b"}, "!!str", Style::kPlain, "c"},
        ScalarCase{"FlowJsonLikeKey", "a: {\"b\":1}\n", {"a", "b"}, "!!int", Style::kPlain, "1"},
        ScalarCase{"FlowMultiLine", "a: [x,\n  # note\n  y]\n", {"a", "1"}, "!!str", Style::kPlain, "y"},
        ScalarCase{"CompactSequenceUnderKey", "a:\n- x\n- y\nb: 1\n", {"a", "1"}, "!!str", Style::kPlain, "y"},
        ScalarCase{"CompactMappingInSequence", "- a: 1\n  b: 2\n- c: 3\n", {"0", "b"}, "!!int", Style::kPlain, "2"},
        ScalarCase{"NestedSequences", "- - a\n  - b\n", {"0", "1"}, "!!str", Style::kPlain, "b"},
        ScalarCase{"ExplicitKey", "? k\n: v\n", {"k"}, "!!str", Style::kPlain, "v"},
        ScalarCase{"ExplicitKeyCompactValue", "? k\n: a: 1\n  b: 2\n", {"k", "b"}, "!!int", Style::kPlain, "2"},
        ScalarCase{"BlanksBeforeColon", "key  : v\n", {"key"}, "!!str", Style::kPlain, "v"},
        ScalarCase{"BlanksBeforeFlowEnd", "a: [x  , y  ]\n", {"a", "1"}, "!!str", Style::kPlain, "y"},
        ScalarCase{"CrLfLines", "a:\r\n  b: \"x\r\n   y\"\r\n", {"a", "b"}, "!!str", Style::kDoubleQuoted, "x y"},
        ScalarCase{"ByteOrderMark", "\xEF\xBB\xBF" "a: 1\n", {"a"}, "!!int", Style::kPlain, "1"},
        ScalarCase{"DocumentMarkers", "%YAML 1.2\n---\na: 1\n...\n--- b\n", {"a"}, "!!int", Style::kPlain, "1"},
        ScalarCase{"TopScalar", "--- text\n", {}, "!!str", Style::kPlain, "text"},
        ScalarCase{"PropertiesOnTheirOwnLine", "a: !!str\n  12\n", {"a"}, "!!str", Style::kPlain, "12"}),
    [](const auto& info) { return info.param.name; });

TEST(ParseTest, AnchorsAndAliasesAreKept) {
  auto doc = Document::Parse("base: &b {x: 1}\nother: *b\n&k key: v\n");
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  Node* base = Find(doc->Root(), {"base"});
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base->anchor, "b");
  Node* other = Find(doc->Root(), {"other"});
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->kind, Kind::kAlias);
  EXPECT_EQ(other->value, "b");
  EXPECT_EQ(FindKey(doc->Root(), {"key"})->anchor, "k");
}

// Properties on a line of their own belong to the collection below them, and
// those of its first key follow on the key's line. An anchor name may hold
// ":" ("&a@::"); a blank ends it.
TEST(ParseTest, PropertiesOfACollectionAndOfItsFirstKey) {
  auto doc = Document::Parse("top: &m !!map\n  &k !!str key: v\n  &a@:: : w\n");
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  Node* top = Find(doc->Root(), {"top"});
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->anchor, "m");
  ASSERT_EQ(top->children.size(), 4u);
  EXPECT_EQ(top->children[0].anchor, "k");
  EXPECT_EQ(top->children[0].tag, "!!str");
  EXPECT_EQ(top->children[0].value, "key");
  EXPECT_EQ(top->children[2].anchor, "a@::");
  EXPECT_EQ(top->children[2].tag, "!!null");
  EXPECT_EQ(top->children[3].value, "w");
}

// A mapping whose first key is left out, at the top and in an item.
TEST(ParseTest, FirstKeyLeftOut) {
  for (std::string_view text : {": a\n: b\n", "- : a\n  : b\n"}) {
    auto doc = Document::Parse(text);
    ASSERT_TRUE(doc.has_value()) << text << doc.error().Text();
    Node* map = Find(doc->Root(), text.starts_with("-") ? std::vector<std::string>{"0"} : std::vector<std::string>{});
    ASSERT_NE(map, nullptr) << text;
    ASSERT_EQ(map->kind, Kind::kMapping) << text;
    ASSERT_EQ(map->children.size(), 4u) << text;
    EXPECT_EQ(map->children[0].tag, "!!null") << text;
    EXPECT_EQ(map->children[1].value, "a") << text;
    EXPECT_EQ(map->children[3].value, "b") << text;
    auto out = doc->Emit();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, text);
  }
}

TEST(ParseTest, CollectionsCarryKindTagAndStyle) {
  auto doc = Document::Parse("m:\n  a: 1\ns:\n  - 1\nf: [1]\ng: {}\n");
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  Node& root = doc->Root();
  EXPECT_EQ(root.kind, Kind::kDocument);
  ASSERT_EQ(root.children.size(), 1u);
  EXPECT_EQ(root.children[0].tag, "!!map");
  EXPECT_EQ(Find(root, {"m"})->kind, Kind::kMapping);
  EXPECT_EQ(Find(root, {"s"})->tag, "!!seq");
  EXPECT_EQ(Find(root, {"s"})->style, Style::kPlain);
  EXPECT_EQ(Find(root, {"f"})->style, Style::kFlow);
  EXPECT_EQ(Find(root, {"g"})->kind, Kind::kMapping);
  EXPECT_TRUE(Find(root, {"g"})->children.empty());
}

TEST(ParseTest, DocumentsWithoutContentHaveNoTopNode) {
  for (std::string_view text : {"", "\n\n", "# only a comment\n", "---\n", "--- # c\n...\n"}) {
    auto doc = Document::Parse(text);
    ASSERT_TRUE(doc.has_value()) << text;
    EXPECT_TRUE(doc->Root().children.empty()) << text;
  }
}

TEST(ParseTest, CommentsAttachToTheirNodes) {
  auto doc = Document::Parse(
      "# file header\n"
      "\n"
      "# about a\n"
      "#\n"
      "a: 1 # one\n"
      "b: # section\n"
      "  # inside\n"
      "\n"
      "  # still inside\n"
      "  c: x\n"
      "list:\n"
      "  # first item\n"
      "  - p\n"
      "  - q  # second\n"
      "lit: | # block\n"
      "  text\n");
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  Node& root = doc->Root();
  EXPECT_EQ(FindKey(root, {"a"})->head_comment, "# about a\n#");
  EXPECT_EQ(Find(root, {"a"})->line_comment, "# one");
  EXPECT_EQ(FindKey(root, {"b"})->line_comment, "# section");
  EXPECT_EQ(FindKey(root, {"b", "c"})->head_comment, "# still inside");
  EXPECT_EQ(Find(root, {"list", "0"})->head_comment, "# first item");
  EXPECT_EQ(Find(root, {"list", "1"})->line_comment, "# second");
  EXPECT_EQ(Find(root, {"lit"})->line_comment, "# block");
}

std::string Nested(std::string_view part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

// Deep but within the bound: parses, emits unchanged and reads back.
TEST(ParseTest, DeepNestingWithinTheBound) {
  const std::string texts[] = {
      std::string(199, '[') + std::string(199, ']') + "\n",
      Nested("- ", 198) + "x\n",
  };
  for (const std::string& text : texts) {
    auto doc = Document::Parse(text);
    ASSERT_TRUE(doc.has_value()) << doc.error().Text();
    auto out = doc->Emit();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, text);
  }
}

TEST(ParseTest, ErrorsNameTheLine) {
  struct Case {
    std::string yaml;
    std::string message;
  };
  const Case cases[] = {
      {"a: b: c\n", "yaml: line 1: mapping values are not allowed in this context"},
      {"a:\n  - b\n  c: d\n", "yaml: line 3: did not find expected key"},
      {"a:\n  - 'b'\n   - c\n", "yaml: line 3: did not find expected '-' indicator"},
      {"a: 1\n  b: 2\n", "yaml: line 1: could not find expected ':'"},
      {"a: [x, y\n", "yaml: line 2: did not find expected ',' or ']'"},
      {"a: 'open\n", "yaml: line 2: found unexpected end of stream while scanning a quoted scalar"},
      {"a: \"\\q\"\n", "yaml: line 1: found unknown escape character while parsing a quoted scalar"},
      {"a: |\n \tx\n", "yaml: line 2: found a tab character where an indentation space is expected"},
      {"a: |#\n  x\n", "yaml: line 1: did not find expected comment or line break"},
      {" - - [\n]-", "yaml: line 2: did not find expected '-' indicator"},
      {"a: {\n}b: 1\n", "yaml: line 2: did not find expected key"},
      {"a: 1\nb: 2\rc: 3\n", "yaml: line 2: line breaks mix lone carriage returns with line feeds"},
      {"a: 1\rb: 2\r\nc: 3\r", "yaml: line 2: line breaks mix lone carriage returns with line feeds"},
      {"a: - b\n", "yaml: line 1: block sequence entries are not allowed in this context"},
      {"- a\nb: c\n", "yaml: line 2: did not find expected <document start>"},
      {"a\nb: c\n", "yaml: line 1: could not find expected ':'"},
      {"a: @x\n", "yaml: line 1: found character that cannot start any token"},
      {"a: &m\n  &k x\n", "yaml: line 2: found node properties on two lines of a node that is no mapping"},
      {"k: : a\n", "yaml: line 1: mapping values are not allowed in this context"},
      {"a: !tag[x:]\n", "yaml: line 1: found a flow indicator in a tag"},
      {"? a: !t,x\n", "yaml: line 1: found a flow indicator in a tag"},
      {"a: *nowhere\n", "yaml: line 1: unknown anchor 'nowhere' referenced"},
      {"a: 1\x01\n", "yaml: line 1: control characters are not allowed"},
      {"a: \xC3\x28\n", "yaml: invalid UTF-8 in the input"},
      {std::string(200, '[') + std::string(200, ']'), "yaml: line 1: collections nested deeper than 200 levels"},
      {std::string(100000, '['), "yaml: line 1: collections nested deeper than 200 levels"},
      {Nested("- ", 200) + "x\n", "yaml: line 1: collections nested deeper than 200 levels"},
      {Nested("{a: ", 300), "yaml: line 1: collections nested deeper than 200 levels"},
  };
  for (const Case& c : cases) {
    auto doc = Document::Parse(c.yaml);
    ASSERT_FALSE(doc.has_value()) << c.yaml;
    EXPECT_TRUE(doc.error().Text().starts_with(c.message)) << c.yaml << " -> " << doc.error().Text();
  }
}

}  // namespace
}  // namespace zv::platform::yamldoc
