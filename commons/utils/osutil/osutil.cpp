#include "commons/utils/osutil/osutil.h"

#include <malloc.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <random>

#include "platform/core/path.h"
#include "platform/format/format.h"
#include "platform/fs/fs.h"

namespace zv::commons::utils::osutil {

namespace {

constexpr std::string_view kTempPrefix = "tmp-atomic-write";

std::uint32_t RandomNumber() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return static_cast<std::uint32_t>(engine());
}

// The steps of one write, sharing the logger, the context and the texts.
class AtomicWrite {
 public:
  AtomicWrite(log::Logger& logger, const zv::Context& ctx, const std::string& target,
              const AtomicWriteFileHelper::RenameFunc& rename)
      : logger_(logger),
        ctx_(ctx),
        target_(target),
        folder_(zv::path::Dir(target)),
        failure_(zv::format::Sprintf("failed performing atomic write to file: '%s'", target)),
        rename_(rename) {}

  ~AtomicWrite() {
    CloseQuietly();
    if (!temp_.empty()) DeleteQuietly(temp_);
  }

  zv::Status Run(std::string_view data, mode_t mode) {
    if (auto s = CreateTemp(); !s) return s;
    logger_.Tracefc(ctx_, "Created temp file: %s", temp_);

    if (auto err = WriteAll(data)) return Fail("%s; failed writing to temp file '%s'; error: %+v", *err);
    if (::fchmod(fd_, mode & 07777) != 0) {
      // Only the permission bits are wrong (the temporary file's 0600); the content is whole.
      logger_.Errorfc(ctx_, "Failed changing file '%s' mode to '%s': %v", target_, FileModeString(mode),
                      zv::SystemError("chmod", temp_, errno));
    }
    if (::fsync(fd_) != 0) return Fail("%s; failed writing to temp file '%s'; error: %+v", SyscallError("sync"));
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Fail("%s; failed writing to temp file '%s'; error: %+v", SyscallError("close"));

    logger_.Tracefc(ctx_, "Renaming file '%s' to '%s'", temp_, target_);
    if ((rename_ ? rename_(temp_.c_str(), target_.c_str()) : ::rename(temp_.c_str(), target_.c_str())) != 0) {
      rename_errno_ = errno;
      const zv::Error err = zv::SystemError("rename", temp_ + " " + target_, rename_errno_);
      return zv::Fail(zv::Error(
          zv::format::Sprintf("%s; failed renaming file '%s' to '%s'. error: %+v", failure_, temp_, target_, err),
          err.Kind()).WithCause(err));
    }
    temp_.clear();  // it is the target now

    if (auto synced = platform::fs::SyncDir(folder_); !synced) {
      const zv::Error& err = synced.error();
      return zv::Fail(zv::Error(zv::format::Sprintf("%s; failed syncing folder '%s'; error: %+v", failure_, folder_, err),
                                err.Kind())
                          .WithCause(err));
    }
    logger_.Tracefc(ctx_, "Successfully performed atomic write to file: %s", target_);
    return zv::Ok();
  }

  // The errno of a refused rename; 0 when no rename failed.
  int RenameErrno() const { return rename_errno_; }

 private:
  zv::Status CreateTemp() {
    int err = 0;
    for (int attempt = 0; attempt < 10000; ++attempt) {
      std::string name = folder_ + "/" + std::string(kTempPrefix) + std::to_string(RandomNumber());
      fd_ = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd_ >= 0) {
        temp_ = std::move(name);
        return zv::Ok();
      }
      err = errno;
      if (err != EEXIST) break;
    }
    const zv::Error cause = zv::SystemError("open", folder_ + "/" + std::string(kTempPrefix) + "*", err);
    return zv::Fail(zv::Error(zv::format::Sprintf("%s; failed creating temp file '%s'; error: %+v", failure_,
                                                  kTempPrefix, cause),
                              cause.Kind())
                        .WithCause(cause));
  }

  std::optional<zv::Error> WriteAll(std::string_view data) {
    if (const int err = platform::fs::WriteAll(fd_, data); err != 0) return zv::SystemError("write", temp_, err);
    return std::nullopt;
  }

  zv::Error SyscallError(std::string_view op) const { return zv::SystemError(op, temp_, errno); }

  // A failure after the temporary file exists: "<failure>; ... '<temp>'; error: <err>".
  std::unexpected<zv::Error> Fail(std::string_view format, const zv::Error& err) const {
    return zv::Fail(zv::Error(zv::format::Sprintf(format, failure_, temp_, err),
                              err.Kind())
                        .WithCause(err));
  }

  void CloseQuietly() {
    if (fd_ < 0) return;
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EBADF) {
      logger_.Tracefc(ctx_, "Failed closing file: %s error: %+v", temp_, zv::SystemError("close", temp_, errno));
    }
  }

  void DeleteQuietly(const std::string& path) {
    logger_.Tracefc(ctx_, "Deleting file: %s if exists", path);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      logger_.Tracefc(ctx_, "Failed removing file: %s error: %+v", path, zv::SystemError("remove", path, errno));
    }
  }

  log::Logger& logger_;
  const zv::Context& ctx_;
  const std::string& target_;
  const std::string folder_;
  const std::string failure_;
  const AtomicWriteFileHelper::RenameFunc& rename_;
  std::string temp_;  // empty once renamed (or never made)
  int fd_ = -1;
  int rename_errno_ = 0;
};

// Rewrites `target` itself: from its first byte, then cut and synced.
zv::Status RewriteInPlace(const std::string& target, std::string_view data) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return zv::Fail(zv::SystemError("open", target, errno));
  zv::Status st = zv::Ok();
  if (const int err = platform::fs::WriteAll(fd, data); err != 0) st = zv::Fail(zv::SystemError("write", target, err));
  if (st && ::ftruncate(fd, static_cast<off_t>(data.size())) != 0) st = zv::Fail(zv::SystemError("truncate", target, errno));
  if (st && ::fsync(fd) != 0) st = zv::Fail(zv::SystemError("sync", target, errno));
  if (::close(fd) != 0 && st) st = zv::Fail(zv::SystemError("close", target, errno));
  if (!st) {
    return zv::Fail(zv::Error(zv::format::Sprintf("failed rewriting file '%s' in place: %v", target, st.error()),
                              st.error().Kind())
                        .WithCause(st.error()));
  }
  return st;
}

}  // namespace

AtomicWriteFileHelper::AtomicWriteFileHelper(std::shared_ptr<log::Logger> logger, RenameFunc rename)
    : logger_(logger ? std::move(logger) : log::NilLogger()), rename_(std::move(rename)) {}

zv::Status AtomicWriteFileHelper::WriteFile(const zv::Context& ctx, const std::string& target, std::string_view data,
                                            mode_t mode) const {
  AtomicWrite write(*logger_, ctx, target, rename_);
  return write.Run(data, mode);
}

zv::Status AtomicWriteFileHelper::WriteFileOrInPlace(const zv::Context& ctx, const std::string& target,
                                                     std::string_view data, mode_t mode) const {
  int refused = 0;
  {
    AtomicWrite write(*logger_, ctx, target, rename_);
    auto st = write.Run(data, mode);
    if (st || (write.RenameErrno() != EBUSY && write.RenameErrno() != EXDEV)) return st;
    refused = write.RenameErrno();
  }  // the temporary file is gone before the target is touched
  logger_->Warningfc(ctx, "Cannot replace file '%s' by a rename (%v); rewriting it in place", target,
                     zv::ErrnoText(refused));
  return RewriteInPlace(target, data);
}

zv::Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return zv::Fail(zv::SystemError("open", path, errno));
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return zv::Fail(zv::SystemError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

zv::Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return zv::Fail(zv::SystemError("open", dir, errno));
  std::vector<std::string> names;
  errno = 0;  // readdir reports failure only through errno
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return zv::Fail(zv::SystemError("readdirent", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

bool Exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

std::string FileModeString(mode_t mode) {
  std::string out;
  if (mode & S_ISUID) out += 'u';
  if (mode & S_ISGID) out += 'g';
  if (mode & S_ISVTX) out += 't';
  if (out.empty()) out += '-';
  static constexpr char kRwx[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (mode & (0400 >> i)) ? kRwx[i] : '-';
  return out;
}

bool KeepLargeBuffersInHeap(std::size_t largest, std::size_t keep) {
  // Either setting also ends glibc's own moving of both thresholds.
  const auto clamp = [](std::size_t v) { return static_cast<int>(std::min<std::size_t>(v, INT32_MAX)); };
  return ::mallopt(M_MMAP_THRESHOLD, clamp(largest)) == 1 && ::mallopt(M_TRIM_THRESHOLD, clamp(keep)) == 1;
}

}  // namespace zv::commons::utils::osutil
