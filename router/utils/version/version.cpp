#include "router/utils/version/version.h"

namespace zv::router::utils::version {

commons::appinfo::AppVersion RouterVersion() {
  return commons::appinfo::AppVersion("1.4.3", commons::appinfo::Version().Revision(), "2020-08-30T14:35:46Z");
}

}  // namespace zv::router::utils::version
