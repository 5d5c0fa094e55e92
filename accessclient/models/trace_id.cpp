#include "accessclient/models/trace_id.h"

namespace zv::accessclient::models {

TraceIdSupplier DefaultTraceIdSupplier() {
  return TraceIdSupplier{
      [](const zv::Context& ctx) -> std::string {
        const std::string* id = ctx.Value(kTraceIdContextKey);
        return id == nullptr ? std::string() : *id;
      },
      "uber-trace-id",
  };
}

}  // namespace zv::accessclient::models
