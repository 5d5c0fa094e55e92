// The logger of the bundles and the file steps their parts share.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "commons/supportbundle/internal.h"
#include "commons/supportbundle/supportbundle.h"
#include "platform/core/path.h"
#include "platform/fs/fs.h"

namespace zv::commons::supportbundle {

namespace {

std::mutex g_logger_mu;
std::shared_ptr<log::ErrorLogger> g_logger;  // guarded by g_logger_mu

}  // namespace

void SetLogger(std::shared_ptr<log::ErrorLogger> logger) {
  std::lock_guard<std::mutex> lock(g_logger_mu);
  g_logger = std::move(logger);
}

namespace internal {

std::shared_ptr<log::ErrorLogger> Logger() {
  std::lock_guard<std::mutex> lock(g_logger_mu);
  return g_logger;
}

zv::Result<int> CreateFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) return zv::Fail(zv::SystemError("open", path, errno));
  return fd;
}

zv::Status WriteAll(int fd, std::string_view data, const std::string& path) {
  if (const int err = platform::fs::WriteAll(fd, data); err != 0) return zv::Fail(zv::SystemError("write", path, err));
  return zv::Ok();
}

zv::Status MakeDirs(const std::string& path) {
  if (path.empty()) return zv::Ok();
  return platform::fs::MakeDirAll(path, kDirMode);
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace internal

zv::Status CopyRegularFile(const std::string& src, const std::string& dest) {
  // The file may have been replaced since it was chosen: follow no link,
  // wait on no FIFO, and read only what is still a regular file.
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (in < 0) return zv::Fail(zv::SystemError("open", src, errno));
  struct stat info {};
  if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(in);
    return zv::Fail(zv::Error("open " + src + ": not a regular file"));
  }
  if (auto made = internal::MakeDirs(zv::path::Dir(dest)); !made) {
    ::close(in);
    return made;
  }
  auto out = internal::CreateFile(dest);
  if (!out) {
    ::close(in);
    return zv::Fail(out.error());
  }
  char buf[64 * 1024];
  zv::Status st = zv::Ok();
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = zv::Fail(zv::SystemError("read", src, errno));
      break;
    }
    if (n == 0) break;
    st = internal::WriteAll(*out, std::string_view(buf, static_cast<size_t>(n)), dest);
    if (!st) break;
  }
  ::close(in);
  ::close(*out);
  return st;
}

}  // namespace zv::commons::supportbundle
