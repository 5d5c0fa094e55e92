// Our answers against the reference engine's (node-graphql) on the toy
// schema: data, null propagation, error paths and locations must match;
// message wording may differ.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>

#include "platform/graphql/executor.h"
#include "platform/graphql/testing/toy.h"

namespace zv::platform::graphql {
namespace {

using ojson = nlohmann::ordered_json;

struct Case {
  const char* name;
  const char* query;
  const char* variables;  // JSON text or nullptr
  const char* operation;  // or nullptr
};

const Case kCases[] = {
    {"fields and arguments", R"({ hero(id: "1") { id name nickname appearsIn } })", nullptr, nullptr},
    {"aliases", R"({ a: hero(id: "1") { n: name } b: hero(id: "2") { n: name } })", nullptr, nullptr},
    {"missing object is null", R"({ hero(id: "404") { name } })", nullptr, nullptr},
    {"named fragments", R"({ hero(id: "1") { ...F friends { ...F } } } fragment F on Character { id name })", nullptr,
     nullptr},
    {"inline fragments", R"({ hero(id: "2") { ... on Character { name } ... { id } } })", nullptr, nullptr},
    {"merged selections", R"({ hero(id: "1") { friends { name } friends { id } } })", nullptr, nullptr},
    {"skip and include", R"({ hero(id: "1") { name @skip(if: true) id @include(if: false) nickname @include(if: true) } })",
     nullptr, nullptr},
    {"directives from variables",
     R"(query Q($s: Boolean!, $i: Boolean = true) { hero(id: "1") { name @skip(if: $s) id @include(if: $i) ...F @skip(if: $s) } } fragment F on Character { appearsIn })",
     R"({"s": false})", nullptr},
    {"typename", R"({ __typename hero(id: "3") { __typename name } })", nullptr, nullptr},
    {"argument default", R"({ characters { name } })", nullptr, nullptr},
    {"enum argument", R"({ characters(episode: EMPIRE, first: 1) { name } })", nullptr, nullptr},
    {"variables with defaults",
     R"(query Q($ep: Episode = NEWHOPE, $n: Int) { characters(episode: $ep, first: $n) { name } })", nullptr, nullptr},
    {"variables given", R"(query Q($ep: Episode, $n: Int) { characters(episode: $ep, first: $n) { name } })",
     R"({"ep": "EMPIRE", "n": 5})", nullptr},
    {"operation by name", R"(query A { hero(id: "1") { name } } query B { hero(id: "2") { name } })", nullptr, "B"},
    {"unknown operation", R"(query A { hero(id: "1") { name } })", nullptr, "C"},
    {"several operations without name", R"(query A { fail } query B { fail })", nullptr, nullptr},
    {"nullable resolver error", R"({ fail hero(id: "1") { name } })", nullptr, nullptr},
    {"non-null root error nulls data", R"({ hero(id: "1") { name } failNonNull })", nullptr, nullptr},
    {"errors inside lists", R"({ hero(id: "1") { friends { name failing } } })", nullptr, nullptr},
    {"null in non-null field nulls the object", R"({ characters { name brokenName } })", nullptr, nullptr},
    {"null inside non-null list items", R"({ hero(id: "2") { name secretList } })", nullptr, nullptr},
    {"nullable list items", R"({ hero(id: "1") { tags } h3: hero(id: "3") { tags } })", nullptr, nullptr},
    {"leaf serialization", R"({ numbers { small big fraction whole idFromInt badEpisode flag } })", nullptr, nullptr},
    {"input object defaults", R"({ echo { name count nested { flag level } } })", nullptr, nullptr},
    {"input object literal",
     R"({ echo(input: {count: 3, ratio: 2, tags: "one", episode: JEDI, nested: {flag: true}}) { name count ratio tags episode nested { flag level } } })",
     nullptr, nullptr},
    {"input object from variables",
     R"(query Q($in: EchoInput) { echo(input: $in) { name count ratio tags episode nested { flag level } } })",
     R"({"in": {"count": 1, "ratio": 0.25, "tags": ["x", "y"], "nested": {"flag": false, "level": 9}}})", nullptr},
    {"variables inside literals",
     R"(query Q($c: Int, $f: Boolean!) { echo(input: {count: $c, nested: {flag: $f}}) { name count nested { flag level } } })",
     R"({"f": true})", nullptr},
    {"list coercion of a single variable", R"(query Q($t: String!) { echo(input: {tags: $t}) { tags } })",
     R"({"t": "solo"})", nullptr},
    {"custom scalar", R"({ when(at: "2024-01-01T00:00:00Z") })", nullptr, nullptr},
    {"invalid variable value", R"(query Q($n: Int) { characters(first: $n) { name } })", R"({"n": "many"})", nullptr},
    {"missing required variable", R"(query Q($id: ID!) { hero(id: $id) { name } })", nullptr, nullptr},
    {"null for non-null variable", R"(query Q($id: ID!) { hero(id: $id) { name } })", R"({"id": null})", nullptr},
    {"unknown field in input variable", R"(query Q($in: EchoInput) { echo(input: $in) { name } })",
     R"({"in": {"nope": 1}})", nullptr},
    {"syntax error", R"({ hero(id: "1") { name )", nullptr, nullptr},
    {"unknown field", R"({ hero(id: "1") { name height } })", nullptr, nullptr},
    {"unknown argument", R"({ hero(id: "1", side: 2) { name } })", nullptr, nullptr},
    {"missing required argument", R"({ hero { name } })", nullptr, nullptr},
    {"wrong argument type", R"({ hero(id: 1.5) { name } })", nullptr, nullptr},
    {"wrong enum literal", R"({ characters(episode: PHANTOM) { name } })", nullptr, nullptr},
    {"leaf with selection", R"({ hero(id: "1") { name { x } } })", nullptr, nullptr},
    {"object without selection", R"({ hero(id: "1") })", nullptr, nullptr},
    {"duplicate operation names", R"(query A { fail } query A { fail })", nullptr, "A"},
    {"anonymous beside named", R"({ fail } query A { fail })", nullptr, "A"},
    {"undefined variable", R"(query Q { hero(id: $id) { name } })", nullptr, nullptr},
    {"unused variable", R"(query Q($x: Int) { fail })", nullptr, nullptr},
    {"variable in wrong position", R"(query Q($id: String) { hero(id: $id) { name } })", nullptr, nullptr},
    {"non-input variable type", R"(query Q($c: Character) { fail })", nullptr, nullptr},
    {"unknown fragment", R"({ hero(id: "1") { ...Nope } })", nullptr, nullptr},
    {"unused fragment", R"({ fail } fragment F on Character { name })", nullptr, nullptr},
    {"fragment cycle", R"({ hero(id: "1") { ...A } } fragment A on Character { ...B } fragment B on Character { ...A })",
     nullptr, nullptr},
    {"impossible spread", R"({ hero(id: "1") { ... on Echo { name } } })", nullptr, nullptr},
    {"fragment on scalar", R"({ fail ...F } fragment F on String { x })", nullptr, nullptr},
    {"unknown directive", R"({ fail @nope })", nullptr, nullptr},
    {"directive in wrong place", R"(query Q @skip(if: true) { fail })", nullptr, nullptr},
    {"duplicate argument", R"({ hero(id: "1", id: "2") { name } })", nullptr, nullptr},
    {"duplicate input field", R"({ echo(input: {count: 1, count: 2}) { count } })", nullptr, nullptr},
    {"conflicting aliases", R"({ hero(id: "1") { x: name x: id } })", nullptr, nullptr},
    {"conflicting arguments", R"({ h: hero(id: "1") { name } h: hero(id: "2") { name } })", nullptr, nullptr},
    {"conflict inside merged selections", R"({ hero(id: "1") { a: name } hero(id: "1") { a: id } })", nullptr, nullptr},
    {"conflict through a fragment", R"({ hero(id: "1") { name: id ...F } } fragment F on Character { name })", nullptr,
     nullptr},
    {"repeated identical selections merge", R"({ hero(id: "1") { name friends { id } } hero(id: "1") { friends { name } ...F } } fragment F on Character { name })",
     nullptr, nullptr},
    {"type definitions refused", R"({ fail } type X { a: Int })", nullptr, nullptr},
    {"mutation refused", R"(mutation M { fail })", nullptr, nullptr},
    {"nested lists", R"({ matrix })", nullptr, nullptr},
    {"lists of input objects and enum defaults",
     R"({ echoList(inputs: [{count: 1}, {count: 2, episode: JEDI}, {name: null}]) { name count episode } })", nullptr,
     nullptr},
    {"list variables of input objects",
     R"(query Q($in: [EchoInput!], $eps: [Episode!]) { echoList(inputs: $in, episodes: $eps) { name count episode } })",
     R"({"in": [{"count": 4}, {"name": "x"}], "eps": ["EMPIRE", "JEDI"]})", nullptr},
    {"single enum variable coerced to a list", R"(query Q($e: [Episode!]) { echoList(inputs: [{}], episodes: $e) { episode } })",
     R"({"e": "JEDI"})", nullptr},
    {"null in a non-null list item variable", R"(query Q($in: [EchoInput!]) { echoList(inputs: $in) { name } })",
     R"({"in": [null]})", nullptr},
    {"explicit nulls and numbers", R"({ echo(input: {name: null, ratio: 3, count: -7}) { name ratio count } })", nullptr,
     nullptr},
    {"error deep in a non-null chain", R"({ strictHeroes { name brokenName } fail })", nullptr, nullptr},
    {"aliased typename and fragments on the same type",
     R"({ t: __typename hero(id: "1") { ... on Character { ...F kind: __typename } ... @include(if: false) { id } } } fragment F on Character { name })",
     nullptr, nullptr},
    {"skip on a fragment spread", R"(query Q($no: Boolean = false) { hero(id: "1") { id ...F @include(if: $no) } } fragment F on Character { name })",
     nullptr, nullptr},
    {"int out of range literal", R"({ characters(first: 3000000000) { name } })", nullptr, nullptr},
    {"float literal for int", R"({ characters(first: 1.0) { name } })", nullptr, nullptr},
    {"string for enum", R"({ characters(episode: "EMPIRE") { name } })", nullptr, nullptr},
    {"missing required input field", R"({ echo(input: {nested: {level: 1}}) { name } })", nullptr, nullptr},
    {"type introspection",
     R"({ __type(name: "Episode") { kind name enumValues(includeDeprecated: true) { name isDeprecated deprecationReason } } t: __type(name: "Nope") { name } })",
     nullptr, nullptr},
};

std::string TempFile(const std::string& content) {
  char path[] = "/tmp/zv_graphql_cases_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  std::string p(path);
  std::ofstream(p) << content;
  close(fd);
  return p;
}

// The reference engine's answers for `cases`, or a failure that says why.
::testing::AssertionResult RunReference(const ojson& cases, ojson* out) {
  if (access("/usr/bin/node", X_OK) != 0 || access("/usr/share/nodejs/graphql/package.json", R_OK) != 0)
    return ::testing::AssertionFailure() << "node and node-graphql are missing: run scripts/install-deps";
  std::string cases_file = TempFile(cases.dump());
  std::string cmd = "NODE_PATH=/usr/share/nodejs /usr/bin/node " + std::string(ZV_GRAPHQL_CONFORMANCE_DIR) +
                    "/reference.js " + testing::ToyDir() + "/toy.graphql " + testing::ToyDir() + "/toy_data.json " +
                    cases_file;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return ::testing::AssertionFailure() << "cannot start node";
  std::string text;
  char buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int rc = pclose(p);
  unlink(cases_file.c_str());
  if (rc != 0) return ::testing::AssertionFailure() << "reference.js failed (" << rc << "): run scripts/install-deps";
  *out = ojson::parse(text, nullptr, false);
  if (out->is_discarded()) return ::testing::AssertionFailure() << "reference.js printed no JSON";
  return ::testing::AssertionSuccess();
}

// Paths and locations of the errors, sorted: what must match.
std::vector<std::string> ErrorShapes(const ojson& response) {
  std::vector<std::string> out;
  if (!response.contains("errors")) return out;
  for (const auto& e : response["errors"]) {
    ojson shape = {{"path", e.value("path", ojson())}, {"locations", e.value("locations", ojson())}};
    out.push_back(shape.dump());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void ExpectSameAnswer(const ojson& ours, const ojson& theirs) {
  ASSERT_EQ(ours.contains("data"), theirs.contains("data")) << "ours: " << ours.dump() << "\ntheirs: " << theirs.dump();
  if (!theirs.contains("data")) {
    // A request error: both refuse it; how many rules report it may differ.
    EXPECT_FALSE(ours.value("errors", ojson::array()).empty()) << ours.dump();
    EXPECT_FALSE(theirs.value("errors", ojson::array()).empty());
    return;
  }
  EXPECT_EQ(ours["data"].dump(), theirs["data"].dump());
  EXPECT_EQ(ErrorShapes(ours), ErrorShapes(theirs)) << "ours: " << ours.dump() << "\ntheirs: " << theirs.dump();
}

class ConformanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto schema = testing::ToySchema();
    ASSERT_TRUE(schema.has_value()) << schema.error().Text();
    schema_ = *schema;
  }
  std::shared_ptr<const Schema> schema_;
};

TEST_F(ConformanceTest, AnswersMatchTheReferenceEngine) {
  ojson cases = ojson::array();
  for (const auto& c : kCases) {
    ojson j = {{"query", c.query}};
    if (c.variables != nullptr) j["variables"] = ojson::parse(c.variables);
    if (c.operation != nullptr) j["operationName"] = c.operation;
    cases.push_back(std::move(j));
  }
  ojson theirs;
  ASSERT_TRUE(RunReference(cases, &theirs));
  ASSERT_EQ(theirs.size(), std::size(kCases));
  Executor exec(schema_, {});
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.name);
    Request req;
    req.query = c.query;
    if (c.variables != nullptr) req.variables = nlohmann::json::parse(c.variables);
    if (c.operation != nullptr) req.operation_name = c.operation;
    ExpectSameAnswer(exec.Execute(req).ToJson(), theirs[i]["response"]);
  }
}

TEST_F(ConformanceTest, IntrospectionMatchesTheReferenceEngine) {
  std::string kinds = ZV_GRAPHQL_CONFORMANCE_DIR "/kinds.graphql";
  ojson cases = ojson::array({{{"introspection", true}}, {{"introspection", true}, {"schema", kinds}}});
  ojson theirs;
  ASSERT_TRUE(RunReference(cases, &theirs));
  ASSERT_EQ(theirs.size(), 2u);

  Executor toy(schema_, {});
  Request req;
  std::string query = theirs[0]["query"].get<std::string>();
  req.query = query;
  EXPECT_EQ(toy.Execute(req).ToJson().dump(1), theirs[0]["response"].dump(1));

  SchemaBuilder b(testing::ReadFile(kinds));
  b.Resolve("Query", "item", [](const ResolveParams&) -> FieldResult { return Value(); });
  for (const char* f : {"items", "legacy", "moment"})
    b.Resolve("Query", f, [](const ResolveParams&) -> FieldResult { return Value(); });
  auto schema = b.Build();
  ASSERT_TRUE(schema.has_value()) << schema.error().Text();
  Executor exec(*schema, {});
  EXPECT_EQ(exec.Execute(req).ToJson().dump(1), theirs[1]["response"].dump(1));
}

}  // namespace
}  // namespace zv::platform::graphql
