// The stored subscriptions entry as another node or the access service may
// hand it over: read it, write it back, and read that again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "event/storage/entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zv::event::storage::SubscriptionsValue value;
  if (!value.FromJson(std::string(reinterpret_cast<const char*>(data), size))) return 0;
  auto text = value.ToJson();
  if (!text) return 0;  // text that is no UTF-8 cannot be written
  zv::event::storage::SubscriptionsValue again;
  if (!again.FromJson(*text)) std::abort();  // what we write we must read
  return 0;
}
