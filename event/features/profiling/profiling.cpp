#include "event/features/profiling/profiling.h"

#include "commons/supportbundle/profiling/http/pprof.h"
#include "event/utils/resterror/resterror.h"

namespace zv::event::features::profiling {

void SetUpRoutes(platform::http::Router& router, const std::shared_ptr<auth::AuthenticationService>& auth) {
  commons::supportbundle::profiling::SetUpPprofRoutes(
      router.Group("/debug/pprof", auth->AuthRequired(), auth->AdminRequired()),
      {.write_error = utils::resterror::WriteError});
}

}  // namespace zv::event::features::profiling
