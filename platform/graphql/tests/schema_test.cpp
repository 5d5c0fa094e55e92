#include "platform/graphql/schema.h"

#include <gtest/gtest.h>

#include "platform/graphql/coerce.h"
#include "platform/graphql/executor.h"
#include "platform/graphql/relay.h"

namespace zv::platform::graphql {
namespace {

FieldResult Null(const ResolveParams&) { return Value(); }

TEST(SchemaTest, ASchemaThatDoesNotFitItsResolversIsRefused) {
  struct Case {
    const char* name;
    const char* sdl;
    const char* type;  // resolver bound to type.field, or nullptr
    const char* field;
    const char* scalar;  // hooks for this scalar, or nullptr
    const char* error;   // part of the message
  } cases[] = {
      {"does not parse", "type Query { a: }", nullptr, nullptr, nullptr, "Syntax Error"},
      {"unknown type", "type Query { a: Nope }", "Query", "a", nullptr, "unknown type \"Nope\""},
      {"resolver on a missing field", "type Query { a: Int }", "Query", "b", nullptr, "no such field"},
      {"resolver on a missing type", "type Query { a: Int }", "Other", "a", nullptr, "no object type"},
      {"root field without resolver", "type Query { a: Int b: Int }", "Query", "a", nullptr, "Query.b"},
      {"no query root", "type Other { a: Int }", "Other", "a", nullptr, "query root"},
      {"interface", "interface Node { id: ID } type Query { a: Int }", "Query", "a", nullptr, "only object"},
      {"mutation root", "schema { query: Query mutation: Query } type Query { a: Int }", "Query", "a", nullptr,
       "mutation"},
      {"duplicate type", "type Query { a: Int } type Query { b: Int }", "Query", "a", nullptr, "more than once"},
      {"object as argument", "type Query { a(x: Query): Int }", "Query", "a", nullptr, "input type"},
      {"input as field type", "input In { x: Int } type Query { a: In }", "Query", "a", nullptr, "output type"},
      {"default of the wrong type", "type Query { a(x: Int = \"one\"): Int }", "Query", "a", nullptr, "default value"},
      {"default missing a required input field", "input In { x: Int! } type Query { a(i: In = {}): Int }", "Query",
       "a", nullptr, "default value"},
      {"hooks for a missing scalar", "type Query { a: Int }", "Query", "a", "Time", "no custom scalar"},
      {"hooks for a built-in scalar", "type Query { a: Int }", "Query", "a", "Int", "no custom scalar"},
      {"reserved name", "type __Mine { a: Int } type Query { a: Int }", "Query", "a", nullptr, "reserved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SchemaBuilder b(c.sdl);
    if (c.type != nullptr) b.Resolve(c.type, c.field, Null);
    if (c.scalar != nullptr)
      b.Scalar(c.scalar, {[](const Value& v) -> Result<nlohmann::ordered_json> { return v.ToJson(); },
                          [](const Value& v) -> Result<Value> { return v; }});
    auto s = b.Build();
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().Text().find(c.error), std::string::npos) << s.error().Text();
  }
}

// A parent of the caller's own class, read member by member.
struct Point : Object {
  std::optional<Value> Member(std::string_view name) const override {
    if (name == "x") return Value(3);
    if (name == "label") return Value("p");
    return std::nullopt;
  }
};

TEST(SchemaTest, CustomScalarHooksAndMemberResolution) {
  SchemaBuilder b(R"(
    scalar Stamp
    type Point { x: Int label: String missing: String }
    type Query { shift(at: Stamp!, by: Stamp = "s5"): Stamp point: Point }
  )");
  // Stamps are "s<n>" outside and integers inside.
  b.Scalar("Stamp",
           {[](const Value& v) -> Result<nlohmann::ordered_json> {
              if (v.kind() != Value::Kind::kInt) return Fail(Error("not a stamp"));
              return nlohmann::ordered_json("s" + std::to_string(v.AsInt()));
            },
            [](const Value& v) -> Result<Value> {
              if (v.kind() != Value::Kind::kString || !v.AsString().starts_with("s")) return Fail(Error("bad stamp"));
              return Value(static_cast<std::int64_t>(std::stoll(v.AsString().substr(1))));
            }});
  b.Resolve("Query", "shift", [](const ResolveParams& p) -> FieldResult {
    return Value(p.args.Get("at").AsInt() + p.args.Get("by").AsInt());
  });
  b.Resolve("Query", "point",
            [](const ResolveParams&) -> FieldResult { return Value(std::shared_ptr<const Object>(std::make_shared<Point>())); });
  auto schema = b.Build();
  ASSERT_TRUE(schema.has_value()) << schema.error().Text();
  Executor exec(*schema, {});
  struct Case {
    const char* query;
    const char* variables;
    const char* answer;
  } cases[] = {
      {R"({ shift(at: "s1") point { x label missing } })", "null",
       R"({"data":{"shift":"s6","point":{"x":3,"label":"p","missing":null}}})"},
      {R"(query($a: Stamp!) { shift(at: $a, by: "s10") })", R"({"a": "s2"})", R"({"data":{"shift":"s12"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Request req;
    req.query = c.query;
    req.variables = nlohmann::json::parse(c.variables);
    EXPECT_EQ(exec.Execute(req).ToJson().dump(), c.answer);
  }
  const char* refused[][2] = {{R"({ shift(at: "x1") })", "null"}, {R"(query($a: Stamp!) { shift(at: $a) })", R"({"a": 7})"}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r[0]);
    Request req;
    req.query = r[0];
    req.variables = nlohmann::json::parse(r[1]);
    auto resp = exec.Execute(req);
    EXPECT_FALSE(resp.HasData());
    EXPECT_FALSE(resp.errors.empty());
  }
}

// A leaf that cannot be served names the value it got, whatever bytes its
// strings hold (text read from a database need not be UTF-8).
TEST(SerializeLeafTest, ARefusedValueIsShownWhateverItsBytes) {
  Type color;
  color.kind = TypeKind::kEnum;
  color.name = "Color";
  const Value bad(List{Value(std::string("re\xff" "d"))});
  auto r = SerializeLeaf(&color, bad);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("Enum \"Color\" cannot represent value: [\"re\xef\xbf\xbd" "d\"]"), std::string::npos)
      << r.error().Text();
}

TEST(RelayTest, CursorsRoundTripAndRefuseForeignText) {
  EXPECT_EQ(EncodeCursor("Package", 12), "UGFja2FnZToxMg==");
  EXPECT_EQ(EncodeCursor("V", 1), "Vjox");
  for (std::int64_t n : {0LL, 1LL, 199LL, 4611686018427387904LL}) {
    auto back = DecodeCursor("Version", EncodeCursor("Version", n));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, n);
  }
  const char* bad[] = {"", "!!!", "UGFja2FnZToxMg", "UGFja2FnZToxMg==", "VmVyc2lvbjo=", "VmVyc2lvbjp4",
                       "VmVyc2lvbjoxMng="};
  for (const char* c : bad) {
    SCOPED_TRACE(c);
    auto r = DecodeCursor("Version", c);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Kind(), ErrorKind::kInvalidArgument);
  }
}

TEST(RelayTest, ConnectionRecordsAnswerThroughMemberResolution) {
  SchemaBuilder b(R"(
    type PageInfo { hasNextPage: Boolean! endCursor: ID }
    type ItemEdge { cursor: ID! node: Item }
    type Item { name: String! }
    type ItemConnection { pageInfo: PageInfo! edges: [ItemEdge] }
    type Query { items: ItemConnection! }
  )");
  b.Resolve("Query", "items", [](const ResolveParams&) -> FieldResult {
    Connection c;
    for (int i = 0; i < 2; ++i) c.edges.push_back({Record{{"name", "n" + std::to_string(i)}}, EncodeCursor("Item", i)});
    c.page_info = {true, c.edges.back().cursor};
    return c.ToValue();
  });
  auto schema = b.Build();
  ASSERT_TRUE(schema.has_value()) << schema.error().Text();
  Request req;
  req.query = "{ items { edges { cursor node { name } } pageInfo { hasNextPage endCursor } } }";
  EXPECT_EQ(Executor(*schema, {}).Execute(req).ToJson().dump(),
            R"({"data":{"items":{"edges":[{"cursor":"SXRlbTow","node":{"name":"n0"}},{"cursor":"SXRlbTox","node":{"name":"n1"}}],"pageInfo":{"hasNextPage":true,"endCursor":"SXRlbTox"}}}})");
}

}  // namespace
}  // namespace zv::platform::graphql
