// Process-level helpers shared by the loggers of this folder.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace zv::commons::log::internal {

// Writes `text` to a file descriptor in one locked sequence of write calls,
// so that concurrent lines never mix.
zv::Status WriteFd(int fd, std::string_view text);

// A text dump of the calling thread's stack, one frame per line.
std::string CurrentStack();

// Flushes the C streams and ends the process with `code` at once, running no
// destructors (other threads may still be logging).
[[noreturn]] void ExitProcess(int code);

}  // namespace zv::commons::log::internal
