// Registrations as any caller of the registry API may send them: the check
// must never crash, never hang, and what it accepts must keep its promises.
#include <cstdint>
#include <cstdlib>

#include <google/protobuf/stubs/logging.h>

#include "router/service/registry/registry.h"
#include "router/service/routes/pathfuncs.h"

namespace {

namespace registry = ::zv::router::service::registry;
namespace model = ::zv::router::dao::model;

const registry::Self kSelf{"node1", {8082, 8046, 8049}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Invalid UTF-8 in string fields is logged by the parser on every input.
  static const bool quiet = (google::protobuf::SetLogHandler(nullptr), true);
  (void)quiet;
  model::RegisterServiceRequest request;
  if (!request.ParseFromArray(data, static_cast<int>(size))) return 0;
  auto service = model::NewLocalService(request);
  auto st = registry::ValidateService(*service, kSelf);
  if (!st) {
    // Refusals name values cut short: they travel back in a gRPC trailer.
    if (st.error().Text().size() > 4096) std::abort();
    return 0;
  }
  for (const auto& endpoint : service->GetEndpoints()) {
    if (endpoint.port() < 1 || endpoint.port() > 65535) std::abort();
    for (auto own : kSelf.entrypoint_ports) {
      if (endpoint.port() == own) std::abort();
    }
    for (const auto& path : endpoint.paths()) {
      if (!zv::router::service::routes::CheckRoutePath(path.match(), path.replace())) std::abort();
    }
  }
  return 0;
}
