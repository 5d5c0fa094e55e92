#pragma once

// Private to the engine: what internal routes need beyond the API pool. A
// file answer read in chunks as the client takes them, and the executor
// that runs the routes that asked to be kept off the API pool.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "platform/core/result.h"

namespace zv::platform::gantry {

// An open file being answered. Not safe to share between threads; the
// owner reads it from one thread at a time. When the object goes the file
// is removed, if asked, and `done` called, whether it was sent whole or not.
class FileAnswer {
 public:
  using Done = std::function<void(bool whole)>;
  // Opens a regular file. Fails (and removes a file when asked, and calls
  // `done`) when it cannot be opened or is not a regular file.
  static Result<std::shared_ptr<FileAnswer>> Open(const std::string& path, bool remove, Done done = nullptr);
  ~FileAnswer();
  FileAnswer(const FileAnswer&) = delete;
  FileAnswer& operator=(const FileAnswer&) = delete;

  // The size when opened: the answer's length.
  uint64_t size() const { return size_; }
  // True once `size()` bytes were read.
  bool done() const { return read_ == size_; }
  // Replaces `out` with the next bytes, at most `max`. False when reading
  // fails or the file ends before `size()` (it shrank while being sent).
  bool Next(std::string& out, size_t max);

 private:
  FileAnswer(int fd, std::string path, bool remove, Done done, uint64_t size)
      : fd_(fd), path_(std::move(path)), remove_(remove), done_(std::move(done)), size_(size) {}
  int fd_;
  std::string path_;
  bool remove_;
  Done done_;
  uint64_t size_;
  uint64_t read_ = 0;
};

// The chunk a file answer is read and written in.
constexpr size_t kFileChunk = 64 * 1024;

// A fixed number of threads with a bounded queue, for internal routes that
// may take long (they never hold an API-pool thread). Safe to share between
// threads; Join waits for the threads, running what is queued.
class SlowExecutor {
 public:
  SlowExecutor(int threads, int max_queued);
  ~SlowExecutor();
  // Queues `fn`; false (and `fn` dropped) when `max_queued` jobs wait or run.
  bool Post(std::function<void()> fn);
  void Join();
  boost::asio::thread_pool& pool() { return pool_; }

 private:
  boost::asio::thread_pool pool_;
  const int max_queued_;
  std::shared_ptr<std::atomic<int>> queued_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace zv::platform::gantry
