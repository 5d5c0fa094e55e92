// The JSON error body of the tracker and the replicator:
// {"errors":[{"status":<n>,"message":"<text>"}]}, written without spaces,
// with <, > and & in the message escaped as \u003c, \u003e, \u0026.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace zv::p2p::common::rest {

zv::Result<std::string> GetErrorResponseBytes(int status, std::string_view message);
// Status 500 with "Internal Server Error".
zv::Result<std::string> GetInternalServerErrorResponseBytes();

}  // namespace zv::p2p::common::rest
