#include "event/utils/home/home.h"

#include "commons/utils/panicutil/panicutil.h"
#include "platform/format/format.h"

namespace zv::event::utils::home {

AppHomePtr NewAppHome(AppHomePtr service_home) {
  for (const std::string& dir : {service_home->BackupDir(), service_home->BootstrapDir(), service_home->DataDir(),
                                 service_home->EtcDir(), service_home->LogDir(), service_home->WorkDir()}) {
    commons::utils::panicutil::DoOrPanicWithMessage(zv::format::Sprintf("failed to ensure directory '%s' exists", dir),
                                                    [&] { return commons::home::EnsureDirExists(dir, 0755); });
  }
  return service_home;
}

}  // namespace zv::event::utils::home
