// The small part of Oracle's client interface (OCI) the Oracle driver uses,
// resolved from the client library loaded at run time. Private to the sql
// library.
#pragma once

#include <memory>
#include <string>

#include "platform/context/context.h"
#include "platform/core/result.h"
#include "platform/sql/driver.h"

namespace zv::platform::sql::internal {

// Connects with the loaded client library `lib` (a dlopen handle) to
// "user/password@connect".
Result<std::unique_ptr<driver::Conn>> OciConnect(void* lib, const std::string& dsn, const Context& ctx);

}  // namespace zv::platform::sql::internal
