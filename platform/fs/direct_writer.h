// DirectWriter: writes blocks at given offsets of one file around the page
// cache. A large file that is written once and read little soon after costs
// no fresh page-cache pages that way: the device reads the bytes from an
// aligned buffer of the writer's own (O_DIRECT), where a buffered write
// would first have the kernel find, clear and fill one page per 4 KiB on the
// writing thread. Blocks the direct path cannot take (an offset or length
// off the 4 KiB grid, a file system that refuses O_DIRECT) go through the
// page cache as usual, so every write works on every file system. Reads of
// the file see what was written either way.
//
// Not safe for concurrent use: one thread writes at a time (the writer owns
// one staging buffer). The destructor closes what Close() did not.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace zv::platform::fs {

class DirectWriter {
 public:
  // Opens `path` for reading and writing with `flags` added to O_RDWR (for
  // instance O_CREAT; never O_DIRECT), creating it with `mode`, and a second
  // descriptor for the direct writes when the file system allows them.
  // `staging` bytes (rounded up to 4 KiB) are the most one direct write
  // takes; longer blocks are written in several. Errors: "open <path>:
  // <reason>", with the kind of the errno.
  //
  // `open_direct` opens the direct descriptor (a descriptor, or -1 when the
  // file system refuses); tests give their own to play such a file system.
  using DirectOpener = int (*)(const std::string& path);
  static zv::Result<std::unique_ptr<DirectWriter>> Open(const std::string& path, int flags, mode_t mode,
                                                        std::size_t staging, DirectOpener open_direct = nullptr);
  ~DirectWriter();
  DirectWriter(const DirectWriter&) = delete;
  DirectWriter& operator=(const DirectWriter&) = delete;

  // Writes all of `data` at `offset`. Returns 0, or the errno of the write
  // that failed (part of `data` may have been written then), so that
  // callers name the file in their own message.
  int WriteAt(std::string_view data, off_t offset);

  // Closes the file; 0 or the errno of the first close that failed. Later
  // writes fail with EBADF.
  int Close();

  // The buffered descriptor, for reads, stat and sync (a sync of it also
  // covers the direct writes).
  int Fd() const { return fd_; }
  // False once the direct path is known not to work for this file.
  bool Direct() const { return direct_fd_ >= 0; }

 private:
  DirectWriter(int fd, int direct_fd, std::size_t staging);
  int WriteBuffered(std::string_view data, off_t offset);
  int WriteDirect(std::string_view data, off_t offset);
  void DropDirect();

  int fd_;
  int direct_fd_;
  const std::size_t staging_size_;
  struct FreeAligned {
    void operator()(char* p) const;
  };
  std::unique_ptr<char, FreeAligned> staging_;  // allocated with the first direct write
};

}  // namespace zv::platform::fs
