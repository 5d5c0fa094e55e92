// The router's version record.
#pragma once

#include "commons/appinfo/appinfo.h"

namespace zv::router::utils::version {

// "1.4.3", the build's revision, "2020-08-30T14:35:46Z".
commons::appinfo::AppVersion RouterVersion();

}  // namespace zv::router::utils::version
