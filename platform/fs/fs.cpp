#include "platform/fs/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

zv::Status SyncFileData(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return zv::Fail(zv::SystemError("open", path, errno));
  zv::Status st = zv::Ok();
  if (::fdatasync(fd) != 0) st = zv::Fail(zv::SystemError("sync", path, errno));
  ::close(fd);
  return st;
}

bool FileStamp::operator==(const FileStamp& o) const {
  const auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
  return device == o.device && inode == o.inode && size == o.size && same(modified, o.modified) &&
         same(changed, o.changed);
}

zv::Result<FileStamp> StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return zv::Fail(zv::SystemError("stat", path, errno));
  return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

zv::Result<FileListing> ListFilesBelow(const std::string& dir, std::size_t max_entries) {
  FileListing out;
  std::size_t visited = 0;
  // Folders still to read, as paths relative to `dir` ("" is `dir` itself).
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string rel = std::move(pending.back());
    pending.pop_back();
    const std::string path = rel.empty() ? dir : dir + "/" + rel;
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) {
      const int err = errno;
      if (rel.empty()) return zv::Fail(zv::SystemError("open", path, err));
      // A folder removed since it was listed is no failure.
      if (err != ENOENT) out.errors.push_back(zv::SystemError("open", path, err));
      continue;
    }
    const int fd = ::dirfd(d);
    bool cut = false;
    errno = 0;  // readdir reports failure only through errno
    while (dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (visited == max_entries) {
        out.errors.push_back(zv::Error("too many entries below " + dir));
        cut = true;
        break;
      }
      ++visited;
      std::string child = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
      struct stat st {};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) out.errors.push_back(zv::SystemError("lstat", dir + "/" + child, errno));
        errno = 0;
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        pending.push_back(std::move(child));
      } else {
        out.files.push_back(std::move(child));
      }
      errno = 0;
    }
    if (!cut && errno != 0) out.errors.push_back(zv::SystemError("readdirent", path, errno));
    ::closedir(d);
    if (cut) break;
  }
  std::sort(out.files.begin(), out.files.end());
  return out;
}

}  // namespace zv::platform::fs
