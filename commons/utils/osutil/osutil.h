// File helpers: replacing a file as a whole, reading one whole, listing a
// folder, and telling whether a path exists.
#pragma once

#include <cstdint>

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commons/log/logger.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::commons::utils::osutil {

// Writes files so that readers see either the old content or the new one,
// whole, and never a mix; after a crash the target is one or the other.
// Stateless apart from its logger; safe to use from several threads at once.
// Concurrent writers of one target are not coordinated: the last rename wins.
class AtomicWriteFileHelper {
 public:
  // The rename step, as ::rename: 0 or -1 with errno set.
  using RenameFunc = std::function<int(const char* from, const char* to)>;

  // Logs the steps at trace level and mode failures at error level; a null
  // logger logs nothing. `rename` replaces ::rename (a seam for tests).
  explicit AtomicWriteFileHelper(std::shared_ptr<log::Logger> logger = nullptr, RenameFunc rename = nullptr);

  // Replaces `target` with `data`, with the permission bits `mode` (the
  // umask does not apply). The data goes to a new temporary file in the
  // target's own folder (0600, exclusive), which is synced, given `mode` and
  // renamed onto the target; then the folder is synced. On failure the
  // temporary file is removed and the target is left as it was, unless only
  // the last sync of the folder failed: the target then already holds `data`
  // but may not survive a crash. `ctx` is passed to the logger only.
  zv::Status WriteFile(const zv::Context& ctx, const std::string& target, std::string_view data, mode_t mode) const;

  // WriteFile, except that a target no rename can replace (EBUSY: a file
  // mounted on its own; EXDEV: the folder spans two file systems) is
  // rewritten in place instead: written from its first byte, cut to the
  // new length and synced. That file keeps its inode, owner and mode, but a
  // crash during the rewrite may leave it partly written. Logged at warning
  // level.
  zv::Status WriteFileOrInPlace(const zv::Context& ctx, const std::string& target, std::string_view data,
                                mode_t mode) const;

 private:
  std::shared_ptr<log::Logger> logger_;
  RenameFunc rename_;
};

// False when `path` (symbolic links followed) does not exist, or cannot
// exist because a folder on the way is not a folder; true otherwise, also
// when it cannot be examined.
bool Exists(const std::string& path);

// The whole content of `path`. Errors: "open <path>: <reason>" and
// "read <path>: <reason>", with the kind of the errno.
zv::Result<std::string> ReadFile(const std::string& path);

// The names in folder `dir`, without "." and "..", sorted bytewise. Errors:
// "open <dir>: <reason>" and "readdirent <dir>: <reason>".
zv::Result<std::vector<std::string>> ReadDirNames(const std::string& dir);

// Permission bits in the "ls -l" notation, as "-rw-r--r--"; the set-user-id,
// set-group-id and sticky bits lead as "u", "g" and "t".
std::string FileModeString(mode_t mode);

// Keeps allocations of up to `largest` bytes in the allocator's heaps
// instead of mappings of their own, and up to `keep` free bytes at the top
// of each heap instead of handing them back at once. A program that makes
// and drops buffers of a few MiB all the time then reuses its pages rather
// than faulting and zeroing fresh ones for every buffer. Process-wide; call
// it at start, before threads run. False when the allocator refuses.
bool KeepLargeBuffersInHeap(std::size_t largest, std::size_t keep);

}  // namespace zv::commons::utils::osutil
