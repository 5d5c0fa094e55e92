// Ending a program's start-up on a failed step.
#pragma once

#include <functional>
#include <string_view>

#include "platform/core/result.h"

namespace zv::commons::utils::panicutil {

// Runs `fn`; when it fails, writes `message`, ": " and the error's text to
// standard error (the text alone when `message` is empty) and ends the
// process at once with status 2.
void DoOrPanicWithMessage(std::string_view message, const std::function<zv::Status()>& fn);

}  // namespace zv::commons::utils::panicutil
