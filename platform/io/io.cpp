#include "platform/io/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace zv::platform::io {

zv::Result<std::string> ReadAll(ReadCloser& in, std::size_t limit) {
  std::string out;
  for (;;) {
    auto chunk = in.Read(64 << 10);
    if (!chunk) return zv::Fail(chunk.error());
    if (chunk->empty()) return out;
    if (out.size() + chunk->size() > limit) return zv::Fail(zv::Error("stream longer than the limit of " + std::to_string(limit) + " bytes"));
    out += *chunk;
  }
}

namespace {

class StringStream final : public ReadCloser {
 public:
  explicit StringStream(std::string text) : text_(std::move(text)) {}
  zv::Result<std::string> Read(size_t max) override {
    const std::size_t n = std::min(max, text_.size() - pos_);
    std::string out = text_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  zv::Status Close() override { return zv::Ok(); }

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

class FileReader final : public ReadCloser {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  ~FileReader() override { (void)Close(); }
  zv::Result<std::string> Read(size_t max) override {
    std::string buf(max, '\0');
    ssize_t n;
    do {
      n = ::read(fd_, buf.data(), buf.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return zv::Fail(zv::SystemError("read", "", errno));
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  zv::Status Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return zv::Ok();
  }

 private:
  int fd_;
};

}  // namespace

zv::Result<std::unique_ptr<ReadCloser>> OpenFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return zv::Fail(zv::SystemError("open", path, errno));
  return std::unique_ptr<ReadCloser>(std::make_unique<FileReader>(fd));
}

std::unique_ptr<ReadCloser> StringReader(std::string text) { return std::make_unique<StringStream>(std::move(text)); }

namespace {

class MultiStream final : public ReadCloser {
 public:
  explicit MultiStream(std::vector<std::unique_ptr<ReadCloser>> parts) : parts_(std::move(parts)) {}
  ~MultiStream() override { (void)Close(); }
  zv::Result<std::string> Read(size_t max) override {
    while (next_ < parts_.size()) {
      auto chunk = parts_[next_]->Read(max);
      if (!chunk || !chunk->empty()) return chunk;
      ++next_;
    }
    return std::string();
  }
  zv::Status Close() override {
    zv::Status first = zv::Ok();
    for (auto& p : parts_) {
      if (!p) continue;
      auto st = p->Close();
      if (!st && first) first = st;
      p.reset();
    }
    next_ = parts_.size();
    return first;
  }

 private:
  std::vector<std::unique_ptr<ReadCloser>> parts_;
  std::size_t next_ = 0;
};

}  // namespace

std::unique_ptr<ReadCloser> MultiReader(std::vector<std::unique_ptr<ReadCloser>> parts) {
  return std::make_unique<MultiStream>(std::move(parts));
}

const zv::Error& ErrClosedPipe() {
  static const zv::Error err("io: read/write on closed pipe", zv::ErrorKind::kClosed);
  return err;
}

class PipeState {
 public:
  std::mutex write_mu;  // one write at a time
  std::mutex mu;
  std::condition_variable cv;
  const char* data = nullptr;  // guarded by mu: the bytes of the write in progress
  std::size_t left = 0;        // guarded by mu
  bool read_closed = false;    // guarded by mu
  bool write_closed = false;   // guarded by mu
  std::optional<zv::Error> read_err;   // guarded by mu: what writers get
  std::optional<zv::Error> write_err;  // guarded by mu: what readers get at the end
};

PipeReader::~PipeReader() { (void)Close(); }

zv::Result<std::string> PipeReader::Read(size_t max) {
  std::unique_lock lock(state_->mu);
  auto& s = *state_;
  s.cv.wait(lock, [&] { return s.read_closed || s.left > 0 || s.write_closed; });
  if (s.read_closed) return zv::Fail(ErrClosedPipe());
  if (s.left > 0) {
    const std::size_t n = std::min(max, s.left);
    std::string out(s.data, n);
    s.data += n;
    s.left -= n;
    if (s.left == 0) s.cv.notify_all();
    return out;
  }
  if (s.write_err) return zv::Fail(*s.write_err);
  return std::string();
}

zv::Status PipeReader::Close() {
  CloseWithError(ErrClosedPipe());
  return zv::Ok();
}

void PipeReader::CloseWithError(const zv::Error& err) {
  std::lock_guard lock(state_->mu);
  if (state_->read_closed) return;
  state_->read_closed = true;
  state_->read_err = err;
  state_->cv.notify_all();
}

PipeWriter::~PipeWriter() { (void)Close(); }

zv::Status PipeWriter::Write(std::string_view data) {
  std::lock_guard write_lock(state_->write_mu);
  std::unique_lock lock(state_->mu);
  auto& s = *state_;
  if (s.read_closed) return zv::Fail(*s.read_err);
  if (s.write_closed) return zv::Fail(ErrClosedPipe());
  if (data.empty()) return zv::Ok();
  s.data = data.data();
  s.left = data.size();
  s.cv.notify_all();
  s.cv.wait(lock, [&] { return s.left == 0 || s.read_closed; });
  if (s.left > 0) {
    s.left = 0;
    s.data = nullptr;
    return zv::Fail(*s.read_err);
  }
  s.data = nullptr;
  return zv::Ok();
}

zv::Status PipeWriter::Close() {
  std::lock_guard lock(state_->mu);
  if (!state_->write_closed) {
    state_->write_closed = true;
    state_->cv.notify_all();
  }
  return zv::Ok();
}

void PipeWriter::CloseWithError(const zv::Error& err) {
  std::lock_guard lock(state_->mu);
  if (state_->write_closed) return;
  state_->write_closed = true;
  state_->write_err = err;
  state_->cv.notify_all();
}

Pipe NewPipe() {
  auto state = std::make_shared<PipeState>();
  return Pipe{std::make_unique<PipeReader>(state), std::make_unique<PipeWriter>(state)};
}

}  // namespace zv::platform::io
