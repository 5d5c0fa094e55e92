#include "platform/texttemplate/template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zv::platform::texttemplate {
namespace {

// A record with nested fields and one method, as a product hands them in.
class Record : public Object {
 public:
  explicit Record(std::map<std::string, Value> fields) : fields_(std::move(fields)) {}
  zv::Result<Value> Get(std::string_view name, std::span<const Value> args) const override {
    if (name == "Twice") {
      if (args.size() != 1) return zv::Fail(zv::Error("wrong number of args for Twice: want 1"));
      return Value(args[0].Print() + args[0].Print());
    }
    if (!args.empty()) return zv::Fail(zv::Error(std::string(name) + " is not a method"));
    auto it = fields_.find(std::string(name));
    if (it == fields_.end()) return zv::Fail(zv::Error("can't evaluate field " + std::string(name)));
    return it->second;
  }

 private:
  std::map<std::string, Value> fields_;
};

Value Data() {
  auto entry = std::make_shared<const Record>(std::map<std::string, Value>{{"ExternalPort", 8082}});
  auto router = std::make_shared<const Record>(std::map<std::string, Value>{{"Entrypoints", entry}});
  auto config = std::make_shared<const Record>(std::map<std::string, Value>{{"Router", router}});
  return std::make_shared<const Record>(std::map<std::string, Value>{
      {"Config", config},
      {"Host", "localhost"},
      {"TlsEnabled", false},
      {"MinVersion", ""},
      {"Files", List{"/a.crt", "/b.crt"}},
      {"None", List{}},
      {"Ratio", 0.5},
  });
}

std::string Render(std::string_view text, FuncMap funcs = {}) {
  auto t = Template::Parse("gantry-config", text, std::move(funcs));
  if (!t) return "PARSE: " + t.error().Text();
  auto out = t->Execute(Data());
  if (!out) return "EXEC: " + out.error().Text();
  return *out;
}

TEST(TemplateTest, Renders) {
  FuncMap funcs{{"quote", [](std::span<const Value> a) -> zv::Result<Value> { return Value("'" + a[0].Print() + "'"); }}};
  const std::pair<std::string, std::string> cases[] = {
      {"no actions at all\n", "no actions at all\n"},
      {"port = {{ .Config.Router.Entrypoints.ExternalPort }}", "port = 8082"},
      {"address = \"{{.Host}}:8046\"", "address = \"localhost:8046\""},
      {"{{ $.Host }}", "localhost"},
      {"{{ .Twice \"ab\" }}", "abab"},
      {"{{ quote .Host }}", "'localhost'"},
      {"{{ 7 }} {{ true }} {{ \"x}}y\" }} {{ `raw` }} {{ .Ratio }}", "7 true x}}y raw 0.5"},
      {"{{ if .TlsEnabled }}tls{{ else }}plain{{ end }}", "plain"},
      {"{{ if .MinVersion }}min{{ else if .Host }}host{{ else }}none{{ end }}", "host"},
      {"[{{ range .Files }}\"{{ . }}\",{{ end }}]", "[\"/a.crt\",\"/b.crt\",]"},
      {"{{ range .None }}x{{ else }}empty{{ end }}", "empty"},
      {"{{ range .Files }}{{ $.Host }}{{ end }}", "localhostlocalhost"},
      {"a {{- /* a comment */ -}} \n b", "ab"},
      {"a  {{- .Host }}  \n{{- .Host -}}  b", "alocalhostlocalhostb"},
      {"{{ .Files }}", "[/a.crt /b.crt]"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Render(in, funcs), want) << in;
}

TEST(TemplateTest, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"{{ .Host ", "PARSE: template: gantry-config:1: unclosed action"},
      {"line1\n{{ if .Host }}x", "PARSE: template: gantry-config:2: unexpected EOF"},
      {"{{ end }}", "PARSE: template: gantry-config:1: unexpected {{end}}"},
      {"{{ nofunc .Host }}", "PARSE: template: gantry-config:1: function \"nofunc\" not defined"},
      {"{{ \"open }}", "PARSE: template: gantry-config:1: unclosed action"},
      {"{{ .Missing }}", "EXEC: template: gantry-config: Missing: can't evaluate field Missing"},
      {"{{ .Host.Deeper }}", "EXEC: template: gantry-config: can't evaluate field Deeper in a value that is not a record"},
      {"{{ .Twice }}", "EXEC: template: gantry-config: Twice: wrong number of args for Twice: want 1"},
      {"{{ range .Host }}x{{ end }}", "EXEC: template: gantry-config: range can't iterate over localhost"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Render(in), want) << in;
}

std::string Repeat(std::string_view part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

// Texts that would exhaust the stack, the clock or memory end in an error.
TEST(TemplateTest, RunawayTextsFail) {
  const std::pair<std::string, std::string> cases[] = {
      {Repeat("{{ if 1 }}", 100) + Repeat("{{ end }}", 100), ""},
      {Repeat("{{ if 1 }}", 101) + Repeat("{{ end }}", 101),
       "PARSE: template: gantry-config:1: blocks nested deeper than 100"},
      {Repeat("{{ if 1 }}", 100000), "PARSE: template: gantry-config:1: blocks nested deeper than 100"},
      {"{{ if 0 }}" + Repeat("{{ else if 0 }}", 200) + "{{ end }}",
       "PARSE: template: gantry-config:1: blocks nested deeper than 100"},
      // 2^40 iterations with nothing to write.
      {Repeat("{{ range $.Files }}", 40) + Repeat("{{ end }}", 40),
       "EXEC: template: gantry-config: more than 1048576 steps"},
      // 2^12 copies of 8 KiB of text, in far fewer steps than the limit.
      {Repeat("{{ range $.Files }}", 12) + Repeat("x", 8192) + Repeat("{{ end }}", 12),
       "EXEC: template: gantry-config: output larger than 16777216 bytes"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Render(in), want) << in.substr(0, 60);
}

TEST(TemplateTest, ExecutesConcurrentlyFromOneParse) {
  auto t = Template::Parse("t", "{{ range .Files }}{{ . }}{{ end }}");
  ASSERT_TRUE(t);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 100; ++j) ok += *t->Execute(Data()) == "/a.crt/b.crt";
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 400);
}

}  // namespace
}  // namespace zv::platform::texttemplate
