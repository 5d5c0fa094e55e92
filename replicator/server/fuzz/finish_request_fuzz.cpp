// A finish request as a sending replicator posts it to its target: the body
// is decoded and both blob informations are checked by the endpoint
// itself; one that passes is assembled in the transaction folder from
// parts that are not there. Nothing may crash, hang or answer outside
// 200/400.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "replicator/server/fuzz/fuzz_site.h"

namespace fz = zv::replicator::server::fuzzing;
using zv::replicator::server::Server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  const int status = fz::Call(&Server::OnBlobUpload, "/api/v1/upload/blob", {{"X-Zvrp-Txid", "tx-1"}}, std::move(body));
  if (status != 200 && status != 400) std::abort();
  return 0;
}
