#include "platform/io/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace zv::platform::io {

zv::Result<std::size_t> ReadCloser::ReadInto(std::span<char> out) {
  auto chunk = Read(out.size());
  if (!chunk) return zv::Fail(chunk.error());
  std::memcpy(out.data(), chunk->data(), chunk->size());
  return chunk->size();
}

zv::Result<std::string> DirectReadCloser::Read(size_t max) {
  std::string buf(max, '\0');
  auto n = ReadInto(buf);
  if (!n) return zv::Fail(n.error());
  buf.resize(*n);
  return buf;
}

zv::Result<std::size_t> ReadFull(ReadCloser& in, std::span<char> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = in.ReadInto(out.subspan(got));
    if (!n) return zv::Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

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
  zv::Result<std::size_t> ReadInto(std::span<char> out) override {
    const std::size_t n = std::min(out.size(), text_.size() - pos_);
    std::memcpy(out.data(), text_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  zv::Status Close() override { return zv::Ok(); }

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

class FileReader final : public DirectReadCloser {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  ~FileReader() override { (void)Close(); }
  zv::Result<std::size_t> ReadInto(std::span<char> out) override {
    ssize_t n;
    do {
      n = ::read(fd_, out.data(), out.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return zv::Fail(zv::SystemError("read", "", errno));
    return static_cast<std::size_t>(n);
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
  zv::Result<std::size_t> ReadInto(std::span<char> out) override {
    while (next_ < parts_.size()) {
      auto n = parts_[next_]->ReadInto(out);
      if (!n || *n > 0) return n;
      ++next_;
    }
    return std::size_t{0};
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
  explicit PipeState(std::size_t capacity) : capacity(capacity) {}
  const std::size_t capacity;  // 0: writes hand their bytes straight to reads
  std::mutex write_mu;  // one write at a time
  std::mutex mu;
  std::condition_variable cv;
  const char* data = nullptr;  // guarded by mu: the bytes of the write in progress
  std::size_t left = 0;        // guarded by mu
  std::string buffered;        // guarded by mu: with a capacity, bytes written and not yet read ...
  std::size_t taken = 0;       // guarded by mu: ... from this offset on
  bool read_closed = false;    // guarded by mu
  bool write_closed = false;   // guarded by mu
  std::optional<zv::Error> read_err;   // guarded by mu: what writers get
  std::optional<zv::Error> write_err;  // guarded by mu: what readers get at the end
};

PipeReader::~PipeReader() { (void)Close(); }

namespace {

// Waits for a write, the end or the close, and hands up to `max` bytes of
// the write to `take`: the count handed, 0 at the end.
template <typename Take>
zv::Result<std::size_t> TakeFromPipe(PipeState& s, std::size_t max, Take take) {
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.read_closed || s.left > 0 || s.taken < s.buffered.size() || s.write_closed; });
  if (s.read_closed) return zv::Fail(ErrClosedPipe());
  if (s.taken < s.buffered.size()) {
    const std::size_t n = std::min(max, s.buffered.size() - s.taken);
    take(s.buffered.data() + s.taken, n);
    s.taken += n;
    if (s.taken == s.buffered.size()) {
      s.buffered.clear();
      s.taken = 0;
    }
    s.cv.notify_all();  // room for a waiting write
    return n;
  }
  if (s.left > 0) {
    const std::size_t n = std::min(max, s.left);
    take(s.data, n);
    s.data += n;
    s.left -= n;
    if (s.left == 0) s.cv.notify_all();
    return n;
  }
  if (s.write_err) return zv::Fail(*s.write_err);
  return std::size_t{0};
}

}  // namespace

zv::Result<std::string> PipeReader::Read(size_t max) {
  std::string out;
  auto n = TakeFromPipe(*state_, max, [&](const char* data, std::size_t len) { out.assign(data, len); });
  if (!n) return zv::Fail(n.error());
  return out;
}

zv::Result<std::size_t> PipeReader::ReadInto(std::span<char> out) {
  return TakeFromPipe(*state_, out.size(), [&](const char* data, std::size_t len) { std::memcpy(out.data(), data, len); });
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
  if (s.capacity > 0) {
    while (!data.empty()) {
      s.cv.wait(lock, [&] { return s.read_closed || s.buffered.size() - s.taken < s.capacity; });
      if (s.read_closed) return zv::Fail(*s.read_err);
      if (s.taken > 0) {  // keeps the buffer within its capacity
        s.buffered.erase(0, s.taken);
        s.taken = 0;
      }
      const std::size_t n = std::min(data.size(), s.capacity - s.buffered.size());
      s.buffered.append(data.data(), n);
      data.remove_prefix(n);
      s.cv.notify_all();
    }
    return zv::Ok();
  }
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

Pipe NewPipe(std::size_t buffer_bytes) {
  auto state = std::make_shared<PipeState>(buffer_bytes);
  return Pipe{std::make_unique<PipeReader>(state), std::make_unique<PipeWriter>(state)};
}

}  // namespace zv::platform::io
