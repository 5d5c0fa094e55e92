#include "commons/appinfo/appinfo.h"

// Stamped by the build for this file alone, so a new stamp recompiles only it.
#ifndef ZV_APP_VERSION
#define ZV_APP_VERSION "0.0.0"
#endif
#ifndef ZV_APP_REVISION
#define ZV_APP_REVISION "unknown"
#endif
#ifndef ZV_APP_BUILD_DATE
#define ZV_APP_BUILD_DATE "unknown"
#endif

namespace zv::commons::appinfo {

AppVersion::AppVersion(std::string name, std::string revision, std::string build_date)
    : name_(std::move(name)), revision_(std::move(revision)), build_date_(std::move(build_date)) {}

std::string AppVersion::InfoString() const {
  return name_ + " (revision: " + revision_ + ", build date: " + build_date_ + ")";
}

AppVersion Version() { return AppVersion(ZV_APP_VERSION, ZV_APP_REVISION, ZV_APP_BUILD_DATE); }

}  // namespace zv::commons::appinfo
