// Private to the sql library: how Open finds the plain drivers and the
// observed ones registered through observer.h.
#pragma once

#include <memory>
#include <string_view>

#include "platform/core/error.h"
#include "platform/sql/driver.h"

namespace zv::platform::sql::driver {

using ConnectorFactory = Result<std::unique_ptr<Connector>> (*)(std::string_view dsn);

// The factory of the plain driver `name`, or null when there is none.
ConnectorFactory PlainDriver(std::string_view name);

// The error for a driver name nobody knows.
Error UnknownDriver(std::string_view name);

// The connector of the observed driver `name` for `dsn`: its base driver's,
// reporting to its observer; UnknownDriver when `name` is not registered.
Result<std::unique_ptr<Connector>> NewObservedConnector(std::string_view name, std::string_view dsn);

}  // namespace zv::platform::sql::driver
