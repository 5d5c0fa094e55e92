// The event service's folders under the product home: the service home of
// the commons library for the service name "event".
//
// Immutable; safe to share between threads.
#pragma once

#include <memory>

#include "commons/home/home.h"

namespace zv::event::utils::home {

using AppHome = commons::home::ZorvikServiceHome;
using AppHomePtr = std::shared_ptr<const AppHome>;

// Wraps `service_home` and makes sure its backup, bootstrap, data, etc, log
// and work folders exist (mode 0755). A folder that cannot be made ends the
// process with status 2 and "failed to ensure directory '%s' exists: <cause>".
AppHomePtr NewAppHome(AppHomePtr service_home);

}  // namespace zv::event::utils::home
