// PostgreSQL: jdbc:postgresql://host[:port]/database[?parameters] to the client
// library's key/value string "user='..' password='..' dbname=.. host=.. port=.. sslmode=..".
#pragma once

#include <string>
#include <string_view>

#include "commons/log/logger.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::metadata::base::dbutil::postgres {

// The native string for `rest`, the URL after its "scheme://", with the
// user and password put in; or the URL parser's error.
Result<std::string> Convert(const zv::Context& ctx, commons::log::Logger& logger, std::string_view rest,
                            std::string_view user, std::string_view password);

}  // namespace zv::metadata::base::dbutil::postgres
