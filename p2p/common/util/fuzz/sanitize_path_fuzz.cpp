// The path sanitiser on any bytes: its result is stable under a second pass,
// holds no "..", only the allowed characters, and a join under a folder
// never leaves it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "p2p/common/util/sanitize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace s = zv::p2p::common::sanitize;
  const std::string in(reinterpret_cast<const char*>(data), size);
  const std::string once = s::Path(in);
  if (s::Path(once) != once) __builtin_trap();
  if (once.find("..") != std::string::npos) __builtin_trap();
  for (unsigned char c : once) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '/' || c == '\\' || c == ':' || c == '.' || c == '-';
    if (!ok) __builtin_trap();
  }
  if (auto joined = s::JoinUnder("/srv/files", in); joined && joined->rfind("/srv/files/", 0) != 0) __builtin_trap();
  return 0;
}
