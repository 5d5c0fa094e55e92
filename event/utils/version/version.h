// The event service's names and the version of its build.
#pragma once

#include <string_view>

#include "commons/appinfo/appinfo.h"

namespace zv::event::utils::version {

// Words of the product in lines, headers and the join.
inline constexpr std::string_view kProductName = "Zorvik Event";
// The service type of every event service id.
inline constexpr std::string_view kServiceType = "zvev";
// The service's name under the product home.
inline constexpr std::string_view kServiceName = "event";

// This build: "1.1.1", revision "dc48eb203d", built "2020-09-08T18:18:58Z".
commons::appinfo::AppVersion EventVersion();

}  // namespace zv::event::utils::version
