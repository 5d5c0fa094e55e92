#include "platform/graphql/testing/toy.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace zv::platform::graphql::testing {

std::string ToyDir() { return ZV_GRAPHQL_TOY_DIR; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Result<std::shared_ptr<const Schema>> ToySchema() {
  auto data = std::make_shared<const Value>(
      Value::FromJson(nlohmann::json::parse(ReadFile(ToyDir() + "/toy_data.json"), nullptr, false)));
  if (data->kind() != Value::Kind::kRecord) return Fail(Error("toy data does not read"));
  auto characters = [data]() -> const List& { return data->AsRecord().Find("characters")->AsList(); };
  auto by_id = [characters](const Value& id) -> Value {
    for (const auto& c : characters())
      if (c.AsRecord().Get("id") == id) return c;
    return Value();
  };
  SchemaBuilder b(ReadFile(ToyDir() + "/toy.graphql"));
  b.Resolve("Query", "hero", [by_id](const ResolveParams& p) -> FieldResult { return by_id(p.args.Get("id")); });
  b.Resolve("Query", "characters", [characters](const ResolveParams& p) -> FieldResult {
    Value episode = p.args.Get("episode");
    Value first = p.args.Get("first");
    List out;
    for (const auto& c : characters()) {
      if (!first.IsNull() && static_cast<std::int64_t>(out.size()) >= first.AsInt()) break;
      bool match = episode.IsNull();
      for (const auto& e : c.AsRecord().Get("appearsIn").AsList()) match = match || e == episode;
      if (match) out.push_back(c);
    }
    return Value(std::move(out));
  });
  b.Resolve("Query", "fail", [](const ResolveParams&) -> FieldResult { return Error("boom"); });
  b.Resolve("Query", "failNonNull", [](const ResolveParams&) -> FieldResult { return Error("boom"); });
  b.Resolve("Query", "echo", [](const ResolveParams& p) -> FieldResult { return p.args.Get("input"); });
  b.Resolve("Query", "numbers", [data](const ResolveParams&) -> FieldResult { return data->AsRecord().Get("numbers"); });
  b.Resolve("Query", "when", [](const ResolveParams& p) -> FieldResult { return p.args.Get("at"); });
  b.Resolve("Query", "matrix", [data](const ResolveParams&) -> FieldResult { return data->AsRecord().Get("matrix"); });
  b.Resolve("Query", "echoList", [](const ResolveParams& p) -> FieldResult {
    List out;
    Value inputs = p.args.Get("inputs");
    const List& episodes = p.args.Get("episodes").AsList();
    if (inputs.IsNull()) return Value(std::move(out));
    for (std::size_t n = 0; n < inputs.AsList().size(); ++n) {
      Record r = inputs.AsList()[n].AsRecord();
      if (r.Get("episode").IsNull()) r.Set("episode", episodes[n % episodes.size()]);
      out.emplace_back(std::move(r));
    }
    return Value(std::move(out));
  });
  b.Resolve("Query", "strictHeroes", [characters](const ResolveParams&) -> FieldResult { return Value(characters()); });
  b.Resolve("Character", "friends", [by_id](const ResolveParams& p) -> FieldResult {
    List out;
    for (const auto& id : p.parent.AsRecord().Get("friends").AsList()) out.push_back(by_id(id));
    return Value(std::move(out));
  });
  b.Resolve("Character", "failing", [](const ResolveParams& p) -> FieldResult {
    return Error("bad " + p.parent.AsRecord().Get("name").AsString());
  });
  return b.Build();
}

}  // namespace zv::platform::graphql::testing
