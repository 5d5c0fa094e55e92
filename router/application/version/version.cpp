#include "router/application/version/version.h"

namespace zv::router::application::version {

commons::appinfo::AppVersion RouterVersion() {
  return commons::appinfo::AppVersion("1.4.3", commons::appinfo::Version().Revision(), "2020-08-30T14:35:46Z");
}

}  // namespace zv::router::application::version
