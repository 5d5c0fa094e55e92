#include <functional>

#include <gtest/gtest.h>

#include "platform/yamldoc/document.h"
#include "platform/yamldoc/tests/tree.h"

namespace zv::platform::yamldoc {
namespace {

using testing::Find;
using testing::FindKey;

std::string Emitted(const Document& doc) {
  auto out = doc.Emit();
  EXPECT_TRUE(out.has_value()) << out.error().Text();
  return out.value_or("");
}

TEST(RoundTripTest, UnchangedDocumentsComeBackByteForByte) {
  const std::string docs[] = {
      "",
      "\n\n",
      "# only comments\n\n# here\n",
      "a: 1",
      "a: 1\n\n\n",
      "# System configuration\n"
      "shared:\n"
      "  node:\n"
      "    id: node-1    # the id\n"
      "    ip: \"10.0.0.1\"\n"
      "\n"
      "  security:\n"
      "    joinKey: 'abc''def'   \n"
      "router:\n"
      "    port:   8082\n",
      "a:\r\n  b: 1 # c\r\n  l:\r\n  - x\r\n",
      "\xEF\xBB\xBF" "a: 1\n",
      "%YAML 1.2\n--- !!map\na: 1\n...\n--- second\n",
      "list: [a,   \"b\" ,{c: d},\n   # inside\n   e]\n",
      "lit: |+\n  one\n\n\n# after\nfold: >2-\n   two\n  three\n",
      "seq:\n- a\n-   b\n-\n- - c\n  - d: 1\n    e: 2\n",
      "? complex\n: value\n&a anchored: *a\n",
      "multi: first\n  second\n\n  third\nq: \"x\\\n  y\"\n",
  };
  for (const std::string& text : docs) {
    auto doc = Document::Parse(text);
    ASSERT_TRUE(doc.has_value()) << text << doc.error().Text();
    EXPECT_EQ(Emitted(*doc), text);
  }
}

// One edit of a parsed document and the exact text it must give.
struct EditCase {
  std::string name;
  std::string yaml;
  std::function<void(Node& root)> edit;
  std::string expected;
};

void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

class EditTest : public ::testing::TestWithParam<EditCase> {};

TEST_P(EditTest, RewritesOnlyTheChangedSpot) {
  const EditCase& c = GetParam();
  auto doc = Document::Parse(c.yaml);
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  c.edit(doc->Root());
  std::string out = Emitted(*doc);
  EXPECT_EQ(out, c.expected);
  // The new text must read back as the edited tree.
  auto again = Document::Parse(out);
  ASSERT_TRUE(again.has_value()) << again.error().Text() << "\n" << out;
  std::function<void(const Node&, const Node&)> same = [&](const Node& a, const Node& b) {
    ASSERT_EQ(a.kind, b.kind);
    if (a.kind == Kind::kScalar || a.kind == Kind::kAlias) {
      EXPECT_EQ(a.value, b.value);
    }
    if (!a.tag.empty()) {
      EXPECT_EQ(a.tag, b.tag) << a.value;
    }
    ASSERT_EQ(a.children.size(), b.children.size());
    for (std::size_t i = 0; i < a.children.size(); ++i) same(a.children[i], b.children[i]);
  };
  same(doc->Root(), again->Root());
}

void SetText(Node& n, std::string text) {
  n.value = std::move(text);
  if (n.tag.empty() || n.tag == kNullTag) {
    n.style = Style::kDoubleQuoted;
  }
  n.tag = std::string(kStrTag);
}

Node Pair(std::string key, Node value, Node* key_out = nullptr) {
  Node m = Node::Mapping();
  m.children.push_back(Node::Scalar(std::move(key)));
  m.children.push_back(std::move(value));
  if (key_out != nullptr) *key_out = m.children[0];
  return m;
}

void AddEntry(Node& map, std::string key, Node value) {
  map.children.push_back(Node::Scalar(std::move(key)));
  map.children.push_back(std::move(value));
}

// Makes the value of "a" the literal block `text`.
std::function<void(Node&)> LiteralA(std::string text) {
  return [text](Node& r) {
    Node& a = *Find(r, {"a"});
    a.value = text;
    a.style = Style::kLiteral;
  };
}

INSTANTIATE_TEST_SUITE_P(
    Scalars, EditTest,
    ::testing::Values(
        EditCase{"PlainStaysPlain", "# c\na: old # note\nb: 2\n",
                 [](Node& r) { SetText(*Find(r, {"a"}), "abc.aesgcm128.Zm9v-_"); },
                 "# c\na: abc.aesgcm128.Zm9v-_ # note\nb: 2\n"},
        EditCase{"DoubleQuotedStaysQuoted", "a: \"old\"   # keep\n", [](Node& r) { SetText(*Find(r, {"a"}), "n\"w"); },
                 "a: \"n\\\"w\"   # keep\n"},
        EditCase{"SingleQuotedStaysQuoted", "a: 'old'\n", [](Node& r) { SetText(*Find(r, {"a"}), "it's"); },
                 "a: 'it''s'\n"},
        EditCase{"PlainThatCannotStayPlain", "a: old\n", [](Node& r) { SetText(*Find(r, {"a"}), "x: y #z"); },
                 "a: \"x: y #z\"\n"},
        EditCase{"TextThatLooksLikeANumber", "a: old\n", [](Node& r) { SetText(*Find(r, {"a"}), "123"); },
                 "a: \"123\"\n"},
        EditCase{"NullBecomesQuotedText", "a:\nb: ~ # n\n",
                 [](Node& r) {
                   SetText(*Find(r, {"a"}), "x");
                   SetText(*Find(r, {"b"}), "y");
                 },
                 "a: \"x\"\nb: \"y\" # n\n"},
        EditCase{"BoolOnPlainText", "a: text\n",
                 [](Node& r) {
                   Node& n = *Find(r, {"a"});
                   n.value = "true";
                   n.tag = "!!bool";
                 },
                 "a: true\n"},
        EditCase{"FloatThatReadsAsInt", "a: 1.5\n",
                 [](Node& r) { Find(r, {"a"})->value = "2"; },
                 "a: !!float 2\n"},
        EditCase{"MultiLinePlain", "a: one\n  two\nb: 1\n", [](Node& r) { SetText(*Find(r, {"a"}), "three"); },
                 "a: three\nb: 1\n"},
        EditCase{"LiteralKeepsItsStyle", "a: |  # lit\n  old\n  text\n\nb: 1\n",
                 [](Node& r) { Find(r, {"a"})->value = "new\n  more\n"; },
                 "a: |  # lit\n  new\n    more\n\nb: 1\n"},
        EditCase{"LiteralToOneLine", "a: |\n  old\nb: 1\n", [](Node& r) { Find(r, {"a"})->value = "x"; },
                 "a: |-\n  x\nb: 1\n"},
        EditCase{"FoldedRender", "a: >\n  old\n", [](Node& r) { Find(r, {"a"})->value = "one\ntwo three\n"; },
                 "a: >\n  one\n\n  two three\n"},
        EditCase{"FlowItem", "l: [a, b, c] # l\n", [](Node& r) { SetText(*Find(r, {"l", "1"}), "x, y"); },
                 "l: [a, \"x, y\", c] # l\n"},
        EditCase{"ValueLeftOut", "f: {a, b: 1}\n? k\n", [](Node& r) {
                   SetText(*Find(r, {"f", "a"}), "x");
                   SetText(*Find(r, {"k"}), "y");
                 },
                 "f: {a: \"x\", b: 1}\n? k\n: \"y\"\n"},
        EditCase{"KeyRename", "old: 1\n", [](Node& r) { FindKey(r, {"old"})->value = "new key"; },
                 "new key: 1\n"},
        EditCase{"CrLfKept", "a: 1\r\nb: 2\r\n", [](Node& r) { Find(r, {"b"})->value = "3"; }, "a: 1\r\nb: 3\r\n"},
        EditCase{"LineCommentChanged", "a: 1 # old\nb: 2\n",
                 [](Node& r) {
                   Find(r, {"a"})->line_comment = "# new";
                   Find(r, {"b"})->line_comment = "# added";
                 },
                 "a: 1 # new\nb: 2 # added\n"},
        EditCase{"HeadCommentChanged", "# old\na: 1\nb: 2\n",
                 [](Node& r) {
                   FindKey(r, {"a"})->head_comment = "# new\n# two";
                   FindKey(r, {"b"})->head_comment = "# for b";
                 },
                 "# new\n# two\na: 1\n# for b\nb: 2\n"}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Structure, EditTest,
    ::testing::Values(
        EditCase{"AppendToTop", "# top\na: 1 # one\n\n# trailing\n",
                 [](Node& r) { AddEntry(r.children[0], "b", Node::Scalar("x", "!!str", Style::kDoubleQuoted)); },
                 "# top\na: 1 # one\nb: \"x\"\n\n# trailing\n"},
        EditCase{"AppendNestedMappings", "a:\n  x: 1\nz: 2",
                 [](Node& r) {
                   Node c = Pair("c", Node::Scalar("v", "!!str", Style::kDoubleQuoted));
                   AddEntry(*Find(r, {"a"}), "b", std::move(c));
                   AddEntry(r.children[0], "n", Pair("m", Node::Scalar("1", "!!int")));
                 },
                 "a:\n  x: 1\n  b:\n    c: \"v\"\nz: 2\nn:\n  m: 1\n"},
        EditCase{"AppendAfterBlockScalar", "a:\n  s: |+\n    x\n\n  t: 1\n  u: >\n    y\n",
                 [](Node& r) { AddEntry(*Find(r, {"a"}), "v", Node::Scalar("2")); },
                 "a:\n  s: |+\n    x\n\n  t: 1\n  u: >\n    y\n  v: 2\n"},
        EditCase{"AppendInCompactItem", "- a: 1\n- b: 2\n",
                 [](Node& r) { AddEntry(*Find(r, {"0"}), "c", Node::Scalar("3")); },
                 "- a: 1\n  c: 3\n- b: 2\n"},
        EditCase{"AppendToFlow", "f: {a: 1}\ne: []\n",
                 [](Node& r) {
                   AddEntry(*Find(r, {"f"}), "b", Node::Scalar("2"));
                   Find(r, {"e"})->children.push_back(Node::Scalar("x y"));
                 },
                 "f: {a: 1, b: 2}\ne: [x y]\n"},
        EditCase{"AppendToSequence", "s:\n  - a # first\n",
                 [](Node& r) { Find(r, {"s"})->children.push_back(Node::Scalar("b")); }, "s:\n  - a # first\n  - b\n"},
        EditCase{"EmptyDocumentGetsContent", "# nothing yet\n",
                 [](Node& r) { r.children.push_back(Pair("a", Node::Scalar("1"))); }, "# nothing yet\na: 1\n"},
        EditCase{"ScalarBecomesSequence", "a: old # c\nb: 1\n",
                 [](Node& r) {
                   Node seq = Node::Sequence();
                   seq.tag = "!!seq";
                   seq.children.push_back(Node::Scalar("x", "!!str", Style::kDoubleQuoted));
                   seq.children.push_back(Node::Scalar("y", "!!str", Style::kDoubleQuoted));
                   *Find(r, {"a"}) = std::move(seq);
                 },
                 "a: # c\n  - \"x\"\n  - \"y\"\nb: 1\n"},
        EditCase{"SequenceReplaced", "a:\n  - p # gone\n  - q\nb: 1\n",
                 [](Node& r) {
                   Node& a = *Find(r, {"a"});
                   a.children.clear();
                   a.children.push_back(Node::Scalar("z", "!!str", Style::kDoubleQuoted));
                 },
                 "a:\n  - \"z\"\nb: 1\n"},
        EditCase{"SequenceEmptied", "a:\n  - p\nb: 1\n", [](Node& r) { Find(r, {"a"})->children.clear(); },
                 "a:\n  []\nb: 1\n"},
        EditCase{"NullBecomesMapping", "a: # c\nb: 1\n",
                 [](Node& r) { *Find(r, {"a"}) = Pair("k", Node::Scalar("v")); }, "a: # c\n  k: v\nb: 1\n"},
        EditCase{"MappingBecomesScalar", "a:\n  k: v\n  l: w\nb: 1\n",
                 [](Node& r) { *Find(r, {"a"}) = Node::Scalar("s"); }, "a:\n  s\nb: 1\n"},
        EditCase{"RemoveEntries", "# a\na: 1\n# about b\nb:\n  c: 2 # c\nd: 3\n",
                 [](Node& r) {
                   auto& ch = r.children[0].children;
                   ch.erase(ch.begin() + 2, ch.begin() + 4);
                 },
                 "# a\na: 1\nd: 3\n"},
        EditCase{"RemoveLastThenAppend", "a: 1\nb: |\n  x\n",
                 [](Node& r) {
                   auto& ch = r.children[0].children;
                   ch.erase(ch.begin() + 2, ch.end());
                   AddEntry(r.children[0], "c", Node::Scalar("2"));
                 },
                 "a: 1\nc: 2\n"},
        EditCase{"RemoveFirstOfCompactItem", "- a: 1\n  b: 2\n",
                 [](Node& r) {
                   auto& ch = Find(r, {"0"})->children;
                   ch.erase(ch.begin(), ch.begin() + 2);
                 },
                 "- b: 2\n"},
        EditCase{"NewNodesWithComments", "a: 1\n",
                 [](Node& r) {
                   Node key = Node::Scalar("b");
                   key.head_comment = "# added";
                   Node value = Node::Scalar("2");
                   value.line_comment = "# two";
                   r.children[0].children.push_back(std::move(key));
                   r.children[0].children.push_back(std::move(value));
                 },
                 "a: 1\n# added\nb: 2 # two\n"}),
    [](const auto& info) { return info.param.name; });

// Edits whose text sits where another edit, or the syntax around it, would
// change what the document says.
INSTANTIATE_TEST_SUITE_P(
    Crowded, EditTest,
    ::testing::Values(
        EditCase{"AppendAfterKeptBlockScalarEndingTheText", "a: |+\n  on",
                 [](Node& r) { AddEntry(r.children[0], "b", Node::Scalar("2")); }, "a: |-\n  on\nb: 2\n"},
        EditCase{"EmptyValueAndItsNewComment", "a: 1\nb:",
                 [](Node& r) {
                   SetText(*Find(r, {"b"}), "x");
                   Find(r, {"b"})->line_comment = "# c";
                 },
                 "a: 1\nb: \"x\" # c"},
        EditCase{"CommentAfterAnIndicatorStaysOnItsLine", "- - # c\n  - x\n",
                 [](Node& r) { Find(r, {"0", "1"})->head_comment = "# above"; }, "- - # c\n  # above\n  - x\n"},
        EditCase{"EntryAppendedToACollectionKey", "? a:\n",
                 [](Node& r) {
                   AddEntry(r.children[0].children[0], "b", Node::Scalar("2"));
                   SetText(r.children[0].children[1], "v");
                 },
                 "? a:\n  b: 2\n: \"v\"\n"},
        EditCase{"ExplicitPairInBracketsRewritten", "[? a, b]\n",
                 [](Node& r) { AddEntry(r.children[0].children[0], "c", Node::Scalar("2")); }, "[{a, c: 2}, b]\n"},
        EditCase{"NoLineCommentInBrackets", "[a, b\n]\n",
                 [](Node& r) {
                   Find(r, {"1"})->line_comment = "# c";
                   r.children[0].children.push_back(Node::Scalar("c"));
                 },
                 "[a, b, c\n]\n"},
        EditCase{"EmptyFlowValueRightAfterColon", "{a b:,}\n",
                 [](Node& r) { SetText(r.children[0].children[1], "v"); }, "{a b: \"v\",}\n"},
        EditCase{"KeptBreaksLeaveTheBlankLinesAfter", "a: |\n  x\n\n\nb: 1\n",
                 [](Node& r) { Find(r, {"a"})->value = "\n"; }, "a: |+\n\nb: 1\n"},
        // A block scalar without content lines takes its indentation from
        // the first line after it that is not blank: a comment there more
        // indented than the entry would become its text.
        EditCase{"BlockEmptiedBeforeAMoreIndentedComment", "a: |\n    x\n #\nb: 1\n",
                 [](Node& r) { Find(r, {"a"})->value = "\n"; }, "a: \"\\n\"\n #\nb: 1\n"},
        EditCase{"BlockEmptiedBeforeBlankLinesAndAComment", "- |-\n    x\n\n  #\n- 1\n",
                 [](Node& r) { Find(r, {"0"})->value = ""; }, "- \"\"\n\n  #\n- 1\n"},
        EditCase{"BlockEmptiedBeforeALessIndentedComment", "a: |\n    x\n#\nb: 1\n",
                 [](Node& r) { Find(r, {"a"})->value = "\n"; }, "a: |+\n\n#\nb: 1\n"},
        EditCase{"PlainBecomesLiteralBeforeAMoreIndentedComment", "a: x\n      # deep\nb: 1\n",
                 LiteralA("y\n"),
                 "a: \"y\\n\"\n      # deep\nb: 1\n"},
        EditCase{"PlainBecomesKeptLiteralBeforeABlankLine", "a: x\n\nb: 1\n",
                 LiteralA("y\n\n"),
                 "a: \"y\\n\\n\"\n\nb: 1\n"},
        EditCase{"PlainBecomesLiteral", "a: x\n # c\nb: 1\n",
                 LiteralA("y\n"),
                 "a: |\n  y\n # c\nb: 1\n"},
        EditCase{"KeyBecomesAnAlias", "&x a: 1\nb: 2\nc: {d: 3}\n",
                 [](Node& r) {
                   Node alias;
                   alias.kind = Kind::kAlias;
                   alias.value = "x";
                   *FindKey(r, {"b"}) = alias;
                   Find(r, {"c"})->children[0] = alias;
                 },
                 "&x a: 1\n*x : 2\nc: {*x : 3}\n"},
        EditCase{"EmptyItemsOfABracketedSequence", "l: []\n",
                 [](Node& r) {
                   Node& l = *Find(r, {"l"});
                   l.children.push_back(Node::Scalar("", "!!null"));
                   l.children.push_back(Node::Scalar("x"));
                   l.children.push_back(Node::Scalar(""));
                 },
                 "l: [!!null, x, !!null]\n"},
        EditCase{"LeftOutValueAfterATag", "{!!str}\n", [](Node& r) { SetText(r.children[0].children[1], "v"); },
                 "{!!str : \"v\"}\n"}),
    [](const auto& info) { return info.param.name; });

TEST(EmitTest, BuiltDocumentUsesBlockLayout) {
  Document doc;
  Node top = Node::Mapping();
  Node inner = Node::Mapping();
  AddEntry(inner, "port", Node::Scalar("8082", "!!int"));
  Node list = Node::Sequence();
  list.children.push_back(Node::Scalar("a"));
  list.children.push_back(Pair("k", Node::Scalar("multi\nline\n", "", Style::kLiteral)));
  AddEntry(inner, "list", std::move(list));
  AddEntry(top, "router", std::move(inner));
  AddEntry(top, "empty", Node::Mapping());
  doc.Root().children.push_back(std::move(top));
  EXPECT_EQ(Emitted(doc),
            "router:\n"
            "  port: 8082\n"
            "  list:\n"
            "    - a\n"
            "    - k: |\n"
            "        multi\n"
            "        line\n"
            "empty: {}\n");
}

// Properties and aliases written afresh read back as they were: a
// collection's properties stand on its key's line, its first key's on the
// next, and an alias key keeps a blank before its ":".
TEST(EmitTest, BuiltPropertiesAndAliasKeysReadBack) {
  Document doc;
  Node top = Node::Mapping();
  Node inner = Node::Mapping();
  inner.anchor = "a@";
  Node key = Node::Scalar("", "!!null");
  key.anchor = "a@::";
  inner.children.push_back(std::move(key));
  inner.children.push_back(Node::Scalar("v"));
  AddEntry(top, "-", std::move(inner));
  Node alias;
  alias.kind = Kind::kAlias;
  alias.value = "a@";
  top.children.push_back(alias);
  top.children.push_back(Node::Scalar("w"));
  doc.Root().children.push_back(std::move(top));
  const std::string text = Emitted(doc);
  EXPECT_EQ(text, "\"-\": &a@\n  &a@:: !!null \"\": v\n*a@ : w\n");
  auto again = Document::Parse(text);
  ASSERT_TRUE(again.has_value()) << again.error().Text() << "\n" << text;
  Node& map = again->Root().children[0];
  ASSERT_EQ(map.children.size(), 4u);
  EXPECT_EQ(map.children[1].anchor, "a@");
  EXPECT_EQ(map.children[1].children[0].anchor, "a@::");
  EXPECT_EQ(map.children[2].kind, Kind::kAlias);
  EXPECT_EQ(map.children[2].value, "a@");
}

TEST(EmitTest, InvalidUtf8TextFails) {
  auto doc = Document::Parse("a: 1\n");
  ASSERT_TRUE(doc.has_value());
  Find(doc->Root(), {"a"})->value = "\xFF";
  Find(doc->Root(), {"a"})->tag = "!!str";
  auto out = doc->Emit();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Text(), "invalid UTF-8 in a text value");
}

TEST(EmitTest, ControlCharactersAreEscaped) {
  auto doc = Document::Parse("a: x\n");
  ASSERT_TRUE(doc.has_value());
  SetText(*Find(doc->Root(), {"a"}), std::string("t\tn\nz\x01\xC2\x85", 8));
  EXPECT_EQ(Emitted(*doc), "a: \"t\\tn\\nz\\x01\\N\"\n");
}

}  // namespace
}  // namespace zv::platform::yamldoc
