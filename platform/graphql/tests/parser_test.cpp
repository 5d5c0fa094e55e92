#include "platform/graphql/parser.h"

#include <gtest/gtest.h>

namespace zv::platform::graphql {
namespace {

struct SyntaxCase {
  const char* text;
  Location where;  // {0, 0}: the text parses
};

TEST(ParserTest, AcceptsAndRefusesWithTheLocationOfTheFault) {
  const SyntaxCase cases[] = {
      {"{ a }", {}},
      {"query Q($v: [Int!]! = [1, 2], $w: In = {a: {b: [null]}}) @d { a(x: $v) ...F ... on T { b } ... @skip(if: true) { c } } "
       "fragment F on T { d: e }",
       {}},
      {"{ a(s: \"\\u00e9\\uD83D\\uDE00\\n\", b: \"\"\"block \\\"\"\" \"\"\") }", {}},
      {"# comment\r\n{ a, b ,c }", {}},
      {"", {1, 1}},
      {"{", {1, 2}},
      {"{ a }}", {1, 6}},
      {"{ a(x: 01) }", {1, 9}},
      {"{ a(x: 1.) }", {1, 10}},
      {"{ a(x: 1e) }", {1, 10}},
      {"{ a(x: 12abc) }", {1, 10}},
      {"{ a(x: \"open) }", {1, 16}},
      {"{ a(x: \"\\q\") }", {1, 11}},
      {"{ a(x: \"\\uD800\") }", {1, 15}},
      {"{ a(x: \"line\nbreak\") }", {1, 13}},
      {"query Q($v: Int = $w) { a }", {1, 19}},
      {"fragment on on T { a }", {1, 10}},
      {"{ a(x: .5) }", {1, 8}},
      {"\n\n  { a \x01 }", {3, 7}},
      {"extend type Q { a: Int }", {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = Parse(c.text);
    if (c.where.line == 0) {
      EXPECT_TRUE(doc.has_value()) << doc.error().message;
      continue;
    }
    ASSERT_FALSE(doc.has_value());
    EXPECT_TRUE(doc.error().message.starts_with("Syntax Error: ")) << doc.error().message;
    ASSERT_EQ(doc.error().locations.size(), 1u);
    EXPECT_EQ(doc.error().locations[0], c.where) << doc.error().message << " at " << doc.error().locations[0].line
                                                << ":" << doc.error().locations[0].column;
  }
}

TEST(ParserTest, BlockStringsLoseCommonIndentAndBlankEdges) {
  struct Case {
    const char* raw;
    const char* value;
  } cases[] = {
      {"\"\"\"\n    first\n      second\n    third\n  \"\"\"", "first\n  second\nthird"},
      {"\"\"\"  kept on first line\n  next\"\"\"", "  kept on first line\nnext"},
      {"\"\"\"\n\n  x\n\n\"\"\"", "x"},
      {"\"\"\"quote \\\"\"\" inside\"\"\"", "quote \"\"\" inside"},
      {"\"\"\"a\r\n  b\"\"\"", "a\nb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto doc = Parse(std::string("{ f(a: ") + c.raw + ") }");
    ASSERT_TRUE(doc.has_value()) << doc.error().message;
    EXPECT_EQ(doc->operations[0].selection_set.items[0].arguments[0].value.text, c.value);
  }
}

TEST(ParserTest, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  const std::size_t depth = 100000;
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"selections with names", [&] {
         std::string s;
         for (std::size_t i = 0; i < depth; ++i) s += "a{";
         return "{" + s + "b" + std::string(depth + 1, '}');
       }()},
      {"list values", "{ a(x: " + std::string(depth, '[') + std::string(depth, ']') + ") }"},
      {"object values", [&] {
         std::string s;
         for (std::size_t i = 0; i < depth; ++i) s += "{a:";
         return "{ f(x: " + s + "1" + std::string(depth, '}') + ") }";
       }()},
      {"list types", "query($v: " + std::string(depth, '[') + "Int" + std::string(depth, ']') + ") { a }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = Parse(c.text);
    ASSERT_FALSE(doc.has_value());
    EXPECT_NE(doc.error().message.find("nested deeper"), std::string::npos) << doc.error().message;
  }
  ParserLimits shallow;
  shallow.max_depth = 3;
  EXPECT_TRUE(Parse("{ a { b } }", shallow).has_value());
  EXPECT_FALSE(Parse("{ a { b { c { d } } } }", shallow).has_value());
}

TEST(ParserTest, SizeAndTokenLimits) {
  ParserLimits limits;
  limits.max_bytes = 64;
  limits.max_tokens = 8;
  EXPECT_TRUE(Parse("{ a b c }", limits).has_value());
  auto big = Parse("{ " + std::string(80, 'a') + " }", limits);
  ASSERT_FALSE(big.has_value());
  EXPECT_NE(big.error().message.find("larger"), std::string::npos);
  auto many = Parse("{ a b c d e f g h }", limits);
  ASSERT_FALSE(many.has_value());
  EXPECT_NE(many.error().message.find("tokens"), std::string::npos);
}

TEST(ParserTest, KeepsDescriptionsAndDefaultsOfTypeDefinitions) {
  auto doc = Parse(R"(
    "Root" type Query { "Field" f(a: In = {x: "*"}): [Int!] @deprecated(reason: "old") }
    """Block""" input In { x: String = "y" }
    directive @d(a: Int) repeatable on FIELD | QUERY
  )");
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  ASSERT_EQ(doc->types.size(), 3u);
  const auto& q = doc->types[0];
  EXPECT_EQ(q.description, "Root");
  EXPECT_EQ(q.fields[0].description, "Field");
  EXPECT_EQ(q.fields[0].type.ToString(), "[Int!]");
  ASSERT_TRUE(q.fields[0].arguments[0].default_value.has_value());
  EXPECT_EQ(q.fields[0].arguments[0].default_value->fields[0].value.text, "*");
  EXPECT_EQ(doc->types[1].description, "Block");
  EXPECT_TRUE(doc->types[2].repeatable);
  EXPECT_EQ(doc->types[2].directive_locations, (std::vector<std::string>{"FIELD", "QUERY"}));
}

}  // namespace
}  // namespace zv::platform::graphql
