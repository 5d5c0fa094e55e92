// The payload as an event carries it. The body must carry "data" as the JSON
// library reads the payload (the last of equal keys kept, every number of
// the same value), and must be refused exactly when the library refuses the
// payload or it is neither an object nor null.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "event/features/handlers/webhook/webhook.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 10'000) return 0;  // deeper nesting is refused on purpose
  const std::string payload(reinterpret_cast<const char*>(data), size);
  const auto body = zv::event::features::handlers::webhook::BuildBody("d", "t", payload, "");
  const auto expected = nlohmann::json::parse(payload, nullptr, false);
  const bool accepted = !expected.is_discarded() && (expected.is_object() || expected.is_null());
  if (bool(body) != accepted) std::abort();
  if (!body) return 0;
  const auto got = nlohmann::json::parse(*body, nullptr, false);
  if (got.is_discarded() || !got.is_object() || got.size() != 3) std::abort();
  if (got["domain"] != "d" || got["event_type"] != "t") std::abort();
  if (got["data"] != expected) std::abort();
  return 0;
}
