// The repository server's answer to a path-token request, as read: any bytes
// give a token or an InternalServerError, never a crash or a deep recursion.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "p2p/common/auth/depotrix.h"
#include "p2p/common/auth/http_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace d = zv::p2p::common::depotrix;
  namespace h = zv::p2p::common::httperror;
  auto r = d::DecodeAnswer(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r && h::KindOf(r.error()) != h::Kind::kInternalServer) __builtin_trap();
  return 0;
}
