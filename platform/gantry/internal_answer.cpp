// File answers of internal routes and the executor of their slow handlers.

#include "platform/gantry/internal_answer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/post.hpp>

namespace zv::platform::gantry {

Result<std::shared_ptr<FileAnswer>> FileAnswer::Open(const std::string& path, bool remove, Done done) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    if (remove) ::unlink(path.c_str());
    if (done) done(false);
    return Fail(SystemError("open", path, err));
  }
  struct stat st {};
  const int err = ::fstat(fd, &st) == 0 ? 0 : errno;
  if (err || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // Only a file is ever removed: a folder or device put here stays.
    if (remove && !err && !S_ISDIR(st.st_mode)) ::unlink(path.c_str());
    if (done) done(false);
    return Fail(err ? SystemError("stat", path, err) : Error("'" + path + "' is not a regular file"));
  }
  return std::shared_ptr<FileAnswer>(new FileAnswer(fd, path, remove, std::move(done), static_cast<uint64_t>(st.st_size)));
}

FileAnswer::~FileAnswer() {
  ::close(fd_);
  if (remove_) ::unlink(path_.c_str());
  if (done_) {
    try {
      done_(done());
    } catch (...) {
      // a destructor cannot report it; the answer is over either way
    }
  }
}

bool FileAnswer::Next(std::string& out, size_t max) {
  out.clear();
  const size_t want = static_cast<size_t>(std::min<uint64_t>(max, size_ - read_));
  if (want == 0) return true;
  out.resize(want);
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd_, out.data() + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      out.clear();
      return false;
    }
    got += static_cast<size_t>(n);
  }
  read_ += got;
  return true;
}

SlowExecutor::SlowExecutor(int threads, int max_queued)
    : pool_(static_cast<size_t>(std::max(1, threads))), max_queued_(std::max(1, max_queued)) {}

SlowExecutor::~SlowExecutor() { Join(); }

bool SlowExecutor::Post(std::function<void()> fn) {
  if (queued_->fetch_add(1) >= max_queued_) {
    queued_->fetch_sub(1);
    return false;
  }
  boost::asio::post(pool_, [fn = std::move(fn), queued = queued_] {
    struct Release {
      std::atomic<int>& n;
      ~Release() { n.fetch_sub(1); }
    } release{*queued};
    fn();
  });
  return true;
}

void SlowExecutor::Join() { pool_.join(); }

}  // namespace zv::platform::gantry
