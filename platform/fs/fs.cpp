#include "platform/fs/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zv::platform::fs {

zv::Status MakeDirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (path.empty()) return zv::Fail(zv::SystemError("mkdir", path, ENOENT));
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return zv::Ok();
    return zv::Fail(zv::SystemError("mkdir", path, ENOTDIR));
  }
  // Parent first; trailing separators do not count as a level.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    size_t parent_end = slash;
    while (parent_end > 1 && path[parent_end - 1] == '/') --parent_end;
    if (auto s = MakeDirAll(path.substr(0, parent_end), mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Someone else may have made it meanwhile.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return zv::Ok();
    return zv::Fail(zv::SystemError("mkdir", path, err));
  }
  return zv::Ok();
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

zv::Status SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return zv::Fail(zv::SystemError("open", dir, errno));
  zv::Status st = zv::Ok();
  if (::fsync(fd) != 0) st = zv::Fail(zv::SystemError("sync", dir, errno));
  ::close(fd);
  return st;
}

}  // namespace zv::platform::fs
