// Parses a template and renders it over a small record with nested fields,
// lists, a method and one function, as the engine's configuration template
// is rendered. Errors are fine; crashes, hangs and runaway memory are not.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/texttemplate/template.h"

namespace {

using namespace zv::platform::texttemplate;

class Record : public Object {
 public:
  explicit Record(std::map<std::string, Value, std::less<>> fields) : fields_(std::move(fields)) {}
  zv::Result<Value> Get(std::string_view name, std::span<const Value> args) const override {
    if (name == "Twice") {
      if (args.size() != 1) return zv::Fail(zv::Error("wrong number of args for Twice: want 1"));
      return Value(args[0].Print() + args[0].Print());
    }
    if (!args.empty()) return zv::Fail(zv::Error(std::string(name) + " is not a method"));
    auto it = fields_.find(name);
    if (it == fields_.end()) return zv::Fail(zv::Error("can't evaluate field " + std::string(name)));
    return it->second;
  }

 private:
  std::map<std::string, Value, std::less<>> fields_;
};

Value Data() {
  auto entry = std::make_shared<const Record>(std::map<std::string, Value, std::less<>>{{"ExternalPort", 8082}});
  auto router = std::make_shared<const Record>(std::map<std::string, Value, std::less<>>{{"Entrypoints", entry}});
  auto config = std::make_shared<const Record>(std::map<std::string, Value, std::less<>>{{"Router", router}});
  return std::make_shared<const Record>(std::map<std::string, Value, std::less<>>{
      {"Config", config},
      {"Host", "localhost"},
      {"TlsEnabled", false},
      {"MinVersion", ""},
      {"Files", List{"/a.crt", "/b.crt", List{1, 2.5, true}}},
      {"Records", List{config, entry}},
      {"None", List{}},
      {"Ratio", 0.5},
      {"Big", std::int64_t{-9223372036854775807 - 1}},
  });
}

const FuncMap& Funcs() {
  static const FuncMap funcs{
      {"quote",
       [](std::span<const Value> a) -> zv::Result<Value> {
         if (a.size() != 1) return zv::Fail(zv::Error("quote takes one argument"));
         return Value("\"" + a[0].Print() + "\"");
       }},
  };
  return funcs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Value kData = Data();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = Template::Parse("gantry-config", text, Funcs());
  if (!t) return 0;
  (void)t->Execute(kData);  // errors are an answer too
  return 0;
}
