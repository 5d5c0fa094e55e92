#include "platform/fs/direct_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zv::platform::fs {

namespace {

// The grid O_DIRECT asks of offsets, lengths and memory on the file systems
// and devices in use (512 on some, 4096 covers those too).
constexpr std::size_t kAlign = 4096;

bool OnGrid(std::size_t v) { return v % kAlign == 0; }

int OpenDirect(const std::string& path) { return ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_DIRECT); }

}  // namespace

void DirectWriter::FreeAligned::operator()(char* p) const { std::free(p); }

zv::Result<std::unique_ptr<DirectWriter>> DirectWriter::Open(const std::string& path, int flags, mode_t mode,
                                                             std::size_t staging, DirectOpener open_direct) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (flags & ~O_DIRECT), mode);
  if (fd < 0) return zv::Fail(zv::SystemError("open", path, errno));
  // A file system without O_DIRECT refuses the open: then every write is
  // buffered.
  const int direct = (open_direct != nullptr ? open_direct : OpenDirect)(path);
  const std::size_t size = std::max(kAlign, (staging + kAlign - 1) / kAlign * kAlign);
  return std::unique_ptr<DirectWriter>(new DirectWriter(fd, direct, size));
}

DirectWriter::DirectWriter(int fd, int direct_fd, std::size_t staging)
    : fd_(fd), direct_fd_(direct_fd), staging_size_(staging) {}

DirectWriter::~DirectWriter() { (void)Close(); }

int DirectWriter::Close() {
  int err = 0;
  if (direct_fd_ >= 0 && ::close(direct_fd_) != 0) err = errno;
  direct_fd_ = -1;
  if (fd_ >= 0 && ::close(fd_) != 0 && err == 0) err = errno;
  fd_ = -1;
  return err;
}

void DirectWriter::DropDirect() {
  if (direct_fd_ >= 0) ::close(direct_fd_);
  direct_fd_ = -1;
}

int DirectWriter::WriteAt(std::string_view data, off_t offset) {
  if (direct_fd_ < 0 || offset < 0 || !OnGrid(static_cast<std::size_t>(offset))) return WriteBuffered(data, offset);
  const std::size_t grid = data.size() / kAlign * kAlign;
  if (grid > 0) {
    const int err = WriteDirect(data.substr(0, grid), offset);
    if (err != 0) return err;
  }
  // A tail off the grid starts a page of its own: no page is written both
  // ways.
  if (grid == data.size()) return 0;
  return WriteBuffered(data.substr(grid), offset + static_cast<off_t>(grid));
}

int DirectWriter::WriteDirect(std::string_view data, off_t offset) {
  if (!staging_) {
    void* p = nullptr;
    if (::posix_memalign(&p, kAlign, staging_size_) != 0) {
      DropDirect();
      return WriteBuffered(data, offset);
    }
    staging_.reset(static_cast<char*>(p));
  }
  while (!data.empty()) {
    const std::size_t len = std::min(data.size(), staging_size_);
    std::memcpy(staging_.get(), data.data(), len);
    std::size_t done = 0;
    while (done < len) {
      const ssize_t n = ::pwrite(direct_fd_, staging_.get() + done, len - done, offset + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EINVAL) {
        // The device wants another grid: this file is written buffered.
        DropDirect();
        return WriteBuffered(data.substr(done), offset + static_cast<off_t>(done));
      }
      if (n < 0) return errno;
      done += static_cast<std::size_t>(n);
      if (!OnGrid(done) && done < len) {
        // A short write off the grid: the rest of this block goes buffered.
        const int err = WriteBuffered(data.substr(done, len - done), offset + static_cast<off_t>(done));
        if (err != 0) return err;
        done = len;
      }
    }
    data.remove_prefix(len);
    offset += static_cast<off_t>(len);
  }
  return 0;
}

int DirectWriter::WriteBuffered(std::string_view data, off_t offset) {
  const off_t start = offset;
  const std::size_t size = data.size();
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd_, data.data(), data.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  // Write-back starts now, so that a later sync finds little left. Only a
  // hint: the sync still decides.
  if (size > 0) (void)::sync_file_range(fd_, start, static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
  return 0;
}

}  // namespace zv::platform::fs
