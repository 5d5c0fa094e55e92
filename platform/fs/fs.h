// Small file-system steps that many callers repeat: creating a folder with
// its parents, writing a whole buffer to a descriptor and making a rename
// durable. Stateless; safe from any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace zv::platform::fs {

// Creates the folder `path` and its missing parents with `mode` (the umask
// applies). Succeeds when `path` is a folder already, also when another
// process made it meanwhile. Errors: "mkdir <path>: not a directory" when
// something else stands on the way, otherwise the failing mkdir's error.
zv::Status MakeDirAll(const std::string& path, mode_t mode);

// Writes all of `data` to `fd`, going on after partial writes and EINTR.
// Returns 0, or the errno of the write that failed (part of `data` may have
// been written then), so that callers name the file in their own message.
int WriteAll(int fd, std::string_view data);

// Syncs the folder `dir` itself, so that the names created, renamed or
// removed in it survive a crash (a file's own sync does not cover its name).
// Errors: "open <dir>: <reason>" and "sync <dir>: <reason>", with the kind
// of the errno.
zv::Status SyncDir(const std::string& dir);

}  // namespace zv::platform::fs
