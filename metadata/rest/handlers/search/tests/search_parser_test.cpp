// Query texts to their parts and to the query record the search hands to
// the store, over the real condition parsers.
#include <gtest/gtest.h>

#include "metadata/rest/handlers/search/search_query.h"
#include "metadata/rest/handlers/search/tests/record_text.h"
#include "metadata/services/packages/queryparser/query_parser.h"
#include "platform/strings/strings.h"

namespace zv::metadata::rest::handlers::search {
namespace {

using testing::RecordText;

struct Golden {
  const char* name;
  std::string query;
  // The parts, or the parse error.
  QueryParts parts;
  std::string parseError;
  // The record as RecordText renders it, or the error building it.
  std::string record;
  std::string recordError;
  bool unreadableSort = false;
};

// The record of `parts`, or the error reading the find object or its
// conditions.
Result<std::string> RecordOf(const QueryParts& parts, bool& unreadable_sort) {
  auto find = readObject(parts.find);
  if (!find) return Fail(find.error());
  if (platform::strings::ToLowerAscii(parts.component) == "versions") {
    auto q = versionQueryOf(parts, unreadable_sort);
    if (auto st = loopAndParseQuery<VersionQuery>(*find, q, services::packages::queryparser::ParseVersionCriterion);
        !st) {
      return Fail(st.error());
    }
    return RecordText(q);
  }
  auto q = packageQueryOf(parts, unreadable_sort);
  if (auto st = loopAndParseQuery<PackageQuery>(*find, q, services::packages::queryparser::ParsePackageCriterion);
      !st) {
    return Fail(st.error());
  }
  return RecordText(q);
}

QueryParts P(std::string component, std::string find, std::string include = "", std::string sort = "",
             std::string limit = kDefaultLimit, std::string offset = "") {
  return QueryParts{std::move(component), std::move(find),  std::move(include),
                    std::move(sort),      std::move(limit), std::move(offset)};
}

const char* kNoFind = "query must have \"find\" part";
const char* kEmptyFind = "empty find query '{}'";

const std::vector<Golden>& Table() {
  static const std::vector<Golden> table = {
      {"one condition: limit 1000, no offset, no sort, the package alone", R"(packages.find({"name": "a"}))",
       P("packages", R"({"name": "a"})"), "", R"(and package.name="a" | proj package | limit 1000 offset -1)", ""},
      {"the example of the API",
       R"(packages.find({"name": {"$match": "lib*"}}).include(versions).sort({"$asc": ["name"]}).limit(20))",
       P("packages", R"({"name": {"$match": "lib*"}})", "versions", R"({"$asc": ["name"]})", "20"), "",
       R"(and package.name={$match:"lib*"} | proj versions | asc name | limit 20 offset -1)", ""},
      {"text before the entity is ignored", R"(please run: packages.find({"name": "a"}))",
       P("packages", R"({"name": "a"})"), "", R"(and package.name="a" | proj package | limit 1000 offset -1)", ""},
      {"PACKAGES in capitals", R"(PACKAGES.find({"name": "a"}))", P("PACKAGES", R"({"name": "a"})"), "",
       R"(and package.name="a" | proj package | limit 1000 offset -1)", ""},
      {"Versions", R"(Versions.find({"name": "1.0", "license.name": "MIT"}).include(files, repos))",
       P("Versions", R"({"name": "1.0", "license.name": "MIT"})", "files, repos"), "",
       R"(and licenses.name="MIT"; version.name="1.0" | proj files,repos | limit 1000 offset -1)", ""},
      {"files is cut like the others (the handler refuses it)", R"(files.find({"name": "a"}))",
       P("files", R"({"name": "a"})"), "", R"(and package.name="a" | proj package | limit 1000 offset -1)", ""},
      {"a find object over several lines", "packages.find({\n\"name\": \"a\"})", {}, kNoFind, "", ""},
      {"line breaks and blanks around the dots and between the parts",
       "packages\n  .find({\"name\": \"a\"})\n\t. limit (5) .offset( 10 )",
       P("packages", R"({"name": "a"})", "", "", "5", "10"), "",
       R"(and package.name="a" | proj package | limit 5 offset 10)", ""},
      {"no find part", R"(packages.include(tags))", {}, kNoFind, "", ""},
      {"find after another part", R"(packages.limit(5).find({"name": "a"}))", {}, kNoFind, "", ""},
      {"empty text", "", {}, kNoFind, "", ""},
      {"{}", R"(packages.find({}))", {}, kEmptyFind, "", ""},
      {"braces and blanks", R"(packages.find( {  } ))", {}, kEmptyFind, "", ""},
      {"nothing in the brackets", R"(packages.find())", {}, kEmptyFind, "", ""},
      {"brackets inside JSON texts", R"(packages.find({"name": "a)b(("}).limit(3))",
       P("packages", R"({"name": "a)b(("})", "", "", "3"), "",
       R"(and package.name="a)b((" | proj package | limit 3 offset -1)", ""},
      {"an apostrophe in a JSON text hides the closing bracket", R"(packages.find({"name": "it's"}).limit(3))",
       P("packages", R"({"name": "it's"}).limit(3)", "", "", "3"), "", "", "invalid JSON text"},
      {"find argument that is no object", R"(packages.find(["name"]))", P("packages", R"(["name"])"), "", "",
       "JSON value is no object"},
      {"limit empty", R"(packages.find({"name": "a"}).limit())", P("packages", R"({"name": "a"})", "", "", ""), "",
       R"(and package.name="a" | proj package | limit -1 offset -1)", ""},
      {"limit 0", R"(packages.find({"name": "a"}).limit(0))", P("packages", R"({"name": "a"})", "", "", "0"), "",
       R"(and package.name="a" | proj package | limit 0 offset -1)", ""},
      {"limit -5", R"(packages.find({"name": "a"}).limit(-5))", P("packages", R"({"name": "a"})", "", "", "-5"), "",
       R"(and package.name="a" | proj package | limit -5 offset -1)", ""},
      {"limit x", R"(packages.find({"name": "a"}).limit(x))", P("packages", R"({"name": "a"})", "", "", "x"), "",
       R"(and package.name="a" | proj package | limit -1 offset -1)", ""},
      {"offset 0", R"(packages.find({"name": "a"}).offset(0))", P("packages", R"({"name": "a"})", "", "", "1000", "0"),
       "", R"(and package.name="a" | proj package | limit 1000 offset 0)", ""},
      {"include names repeated and quoted", R"(packages.find({"name": "a"}).include(licenses, tags, "tags"))",
       P("packages", R"({"name": "a"})", R"(licenses, tags, "tags")"), "",
       R"(and package.name="a" | proj licenses,tags | limit 1000 offset -1)", ""},
      {"unknown include names give the entity", R"(packages.find({"name": "a"}).include(foo, bar))",
       P("packages", R"({"name": "a"})", "foo, bar"), "",
       R"(and package.name="a" | proj package | limit 1000 offset -1)", ""},
      {"the versions' files count as the versions", R"(packages.find({"name": "a"}).include(versions.files, versions))",
       P("packages", R"({"name": "a"})", "versions.files, versions"), "",
       R"(and package.name="a" | proj versions | limit 1000 offset -1)", ""},
      {"an unreadable sort", R"(packages.find({"name": "a"}).sort(name))",
       P("packages", R"({"name": "a"})", "", "name"), "",
       R"(and package.name="a" | proj package | limit 1000 offset -1)", "", true},
      {"a sort whose lists are no lists", R"(packages.find({"name": "a"}).sort({"$asc": "name"}))",
       P("packages", R"({"name": "a"})", "", R"({"$asc": "name"})"), "",
       R"(and package.name="a" | proj package | limit 1000 offset -1)", "", true},
      {"both sort lists", R"(packages.find({"name": "a"}).sort({"$asc": ["name"], "$desc": ["created"]}))",
       P("packages", R"({"name": "a"})", "", R"({"$asc": ["name"], "$desc": ["created"]})"), "",
       R"(and package.name="a" | proj package | asc name | desc created | limit 1000 offset -1)", ""},
      {"$or holding an object", R"(packages.find({"$or": {"name": "a"}}))", P("packages", R"({"$or": {"name": "a"}})"),
       "", "", kFailedParsingQuery},
      {"$or holding a number", R"(packages.find({"$or": [1]}))", P("packages", R"({"$or": [1]})"), "", "",
       kFailedParsingQuery},
      {"$and of objects, other members under $and",
       R"(packages.find({"$and": [{"tag.name": "x"}], "package_type": "npm"}))",
       P("packages", R"({"$and": [{"tag.name": "x"}], "package_type": "npm"})"), "",
       R"(and tags.name="x"; package.package_type="npm" | proj package | limit 1000 offset -1)", ""},
      {"a field named twice under $or keeps both values", R"(packages.find({"$or": [{"name": "a"}, {"name": "b"}]}))",
       P("packages", R"({"$or": [{"name": "a"}, {"name": "b"}]})"), "",
       R"(or package.name=alt("a"|"b") | proj package | limit 1000 offset -1)", ""},
      {"a checksum beside a name", R"(packages.find({"name": "a", "checksum": "c0ffee"}))",
       P("packages", R"({"name": "a", "checksum": "c0ffee"})"), "",
       R"(and package.name="a" | or version.files.md5="c0ffee"; version.files.sha1="c0ffee"; version.files.sha256="c0ffee" | proj package | limit 1000 offset -1)",
       ""},
      {"an empty $or list adds nothing", R"(packages.find({"$or": [], "name": "a"}))",
       P("packages", R"({"$or": [], "name": "a"})"), "",
       R"(and package.name="a" | proj package | limit 1000 offset -1)", ""},
      {"nesting past the bound", "packages.find({\"a\": " + std::string(40, '[') + std::string(40, ']') + "})",
       P("packages", "{\"a\": " + std::string(40, '[') + std::string(40, ']') + "}"), "", "",
       "JSON nested deeper than 32 levels"},
  };
  return table;
}

TEST(SearchGoldenTest, QueryTextsToPartsAndRecords) {
  const auto parser = newSearchParser();
  for (const auto& k : Table()) {
    SCOPED_TRACE(k.name);
    auto parts = parser->parseParts(k.query);
    if (!k.parseError.empty()) {
      ASSERT_FALSE(parts) << parts->find;
      EXPECT_EQ(parts.error().Text(), k.parseError);
      continue;
    }
    ASSERT_TRUE(parts) << parts.error().Text();
    EXPECT_EQ(parts->component, k.parts.component);
    EXPECT_EQ(parts->find, k.parts.find);
    EXPECT_EQ(parts->include, k.parts.include);
    EXPECT_EQ(parts->sort, k.parts.sort);
    EXPECT_EQ(parts->limit, k.parts.limit);
    EXPECT_EQ(parts->offset, k.parts.offset);
    bool unreadable = false;
    auto record = RecordOf(*parts, unreadable);
    if (!k.recordError.empty()) {
      ASSERT_FALSE(record) << *record;
      EXPECT_EQ(record.error().Text().substr(0, k.recordError.size()), k.recordError) << record.error().Text();
      continue;
    }
    ASSERT_TRUE(record) << record.error().Text();
    EXPECT_EQ(*record, k.record);
    EXPECT_EQ(unreadable, k.unreadableSort);
  }
}

TEST(SearchGoldenTest, BracketWalk) {
  struct Case {
    std::string_view captured, group;
  };
  const Case cases[] = {
      {"(a)", "a"},         {"(a(b)c).x(d)", "a(b)c"},
      {"(\"(\")", "\"(\""}, {"(\"')", "\"'"},  // one flag for both quotes: the apostrophe ends the text
      {"('x)", "('x)"},                        // an open quote hides the closing bracket: the whole text
      {")(a)", ")(a)"},                        // the depth falls below 0 and never reaches 1
      {"))(((a)", "a"},                        // it comes back up through 0 to 1
      {"x(a)y", "a"},       {"", ""},
  };
  for (const auto& k : cases) EXPECT_EQ(inParentheses(k.captured), k.group) << k.captured;
  EXPECT_EQ(cleanText("( \t{x}\n )"), "{x}");
}

TEST(SearchGoldenTest, Integers) {
  struct Case {
    std::string_view text;
    std::int64_t value;
  };
  const Case cases[] = {{"20", 20},
                        {"+7", 7},
                        {"-5", -5},
                        {"0", 0},
                        {"", -1},
                        {"x", -1},
                        {"1x", -1},
                        {" 1", -1},
                        {"+-1", -1},
                        {"-", -1},
                        {"99999999999999999999", -1}};
  for (const auto& k : cases) EXPECT_EQ(parseInt(k.text), k.value) << k.text;
}

}  // namespace
}  // namespace zv::metadata::rest::handlers::search
