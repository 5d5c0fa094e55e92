// File-system helpers of the routing core: touching the reload marker and
// emptying route folders. Errors are the operating system's, unchanged.
#pragma once

#include <string>

#include "platform/core/result.h"

namespace zv::router::utils::osutil {

// Sets the access and modification times of `path` to now; creates it empty
// (0666 less the umask) when it does not exist.
zv::Status Touch(const std::string& path);

// Removes every entry of `dir`, recursively, in name order; stops at the
// first failure. The folder itself stays. A missing folder is an error.
zv::Status RemoveDirContents(const std::string& dir);

}  // namespace zv::router::utils::osutil
