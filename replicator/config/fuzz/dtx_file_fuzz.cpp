// The connection file's parser on arbitrary text: it must answer or refuse,
// never crash or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "replicator/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)zv::replicator::config::ParseDtxFile(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
