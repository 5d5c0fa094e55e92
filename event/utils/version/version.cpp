#include "event/utils/version/version.h"

namespace zv::event::utils::version {

commons::appinfo::AppVersion EventVersion() {
  return commons::appinfo::AppVersion("1.1.1", commons::appinfo::Version().Revision(), "2020-09-08T18:18:58Z");
}

}  // namespace zv::event::utils::version
