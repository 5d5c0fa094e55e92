// Fuzz target: a document, optionally followed by a NUL byte and the
// variables as JSON, parsed, validated and run against the toy schema.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/graphql/executor.h"
#include "platform/graphql/testing/toy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zv::platform::graphql;
  static const auto executor = [] {
    auto schema = testing::ToySchema();
    if (!schema) __builtin_trap();
    return std::make_shared<Executor>(*schema, ExecutorOptions{});
  }();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Request req;
  auto nul = input.find('\0');
  req.query = input.substr(0, nul);
  if (nul != std::string_view::npos) {
    req.variables = nlohmann::json::parse(input.substr(nul + 1), nullptr, false);
    if (req.variables.is_discarded()) req.variables = nullptr;
  }
  auto response = executor->Execute(req);
  (void)response.ToText();
  return 0;
}
