// A replicate request as a client posts it to its replicator: the body is
// decoded and its blob information checked by the endpoint itself; one that
// passes goes on into the transfer until its first call to the target,
// which fails here. Nothing may crash, hang or answer outside 200/400/500.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "replicator/server/fuzz/fuzz_site.h"

namespace fz = zv::replicator::server::fuzzing;
using zv::replicator::server::Server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the headers: a delegate token, a transaction to resume.
  zv::platform::http::Header headers;
  if (data[0] & 1) headers.Add("X-Auth-Token-Delegate", "t0ken");
  if (data[0] & 2) headers.Add("X-Zvrp-Txid", "tx-1");
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  const int status = fz::Call(&Server::OnReplicate, "/api/v1/replicate", std::move(headers), std::move(body));
  if (status != 200 && status != 400 && status != 500) std::abort();
  return 0;
}
