#include "event/features/profiling/profiling.h"

#include "commons/supportbundle/profiling/http/pprof.h"
#include "event/utils/resterror/resterror.h"

namespace zv::event::features::profiling {

void SetUpRoutes(utils::routes::RouteGroup root, const std::shared_ptr<auth::AuthenticationService>& auth) {
  auto group = root.Group("/debug/pprof", auth->AuthRequired(), auth->AdminRequired());
  commons::supportbundle::profiling::SetUpPprofRoutes(group.Plain(), {.write_error = utils::resterror::WriteError});
  group.Note("/*name");  // the table's one pattern
}

}  // namespace zv::event::features::profiling
