// Small file-system steps that many callers repeat: creating a folder with
// its parents, writing a whole buffer to a descriptor, making a rename
// durable, listing the files of a tree and telling whether a file changed.
// Stateless; safe from any thread.
#pragma once

#include <sys/types.h>

#include <ctime>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// Syncs the data of the file at `path` (fdatasync through a descriptor of
// its own: the sync covers every descriptor's writes to the file). Errors:
// "open <path>: <reason>" and "sync <path>: <reason>", with the kind of the
// errno.
zv::Status SyncFileData(const std::string& path);

// What ListFilesBelow found.
struct FileListing {
  // Every entry below the folder that is not a folder itself, as a path
  // relative to it ("a/b.jar"), sorted bytewise.
  std::vector<std::string> files;
  // Sub-folders that could not be read, and "too many entries below <dir>"
  // when the walk was cut short; `files` holds what was found regardless.
  std::vector<zv::Error> errors;
};

// Walks `dir` and every folder below it, visiting at most `max_entries`
// entries (folders included). Symbolic links are listed as themselves and
// never followed, so a link cannot lead the walk out of `dir` or round in a
// loop. Fails only when `dir` itself cannot be read: "open <dir>: <reason>",
// with the kind of the errno (kNotFound when it does not exist).
zv::Result<FileListing> ListFilesBelow(const std::string& dir, std::size_t max_entries);

// What a file's metadata tells of its version: the file (device and inode),
// its size and the times of its last data and status change. A write,
// truncation, rename or replacement moves the status-change time, so two
// equal stamps taken of one path mean the bytes did not change between
// (file times are fine-grained once read on current kernels; older ones
// may miss a same-size rewrite within one clock tick of the first stamp).
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  bool operator==(const FileStamp& o) const;
};

// The stamp of `path` (symbolic links followed). Errors: "stat <path>:
// <reason>", with the kind of the errno.
zv::Result<FileStamp> StampOf(const std::string& path);

}  // namespace zv::platform::fs
