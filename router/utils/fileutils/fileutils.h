// File helpers for everything the router writes or reads optionally.
// Stateless; safe to call from several threads at once (concurrent writers of
// one target are not coordinated: the last rename wins).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::router::utils::fileutils {

// Replaces `path` with `data` as a whole: a temporary file in the target's
// own folder is written, synced and renamed onto it, then the folder is
// synced. The target gets exactly `mode` (0600 unless told otherwise),
// whatever mode an older file had. `ctx` only carries the trace into logs.
zv::Status AtomicWriteFile(const zv::Context& ctx, const std::string& path, std::string_view data,
                           mode_t mode = 0600);

// The file's content, or "" (and no error) when it does not exist.
zv::Result<std::string> ReadOptionalFile(const zv::Context& ctx, const std::string& path);

// `name` (and `ext`, when not empty, after a ".") with every character other
// than ASCII letters, digits, "_" and "-" replaced by one "_".
std::string SafeFileName(std::string_view name, std::string_view ext);

}  // namespace zv::router::utils::fileutils
