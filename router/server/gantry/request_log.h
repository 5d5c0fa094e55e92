// The router's request log: one JSON object per request, the engine's record
// with "level", "msg" and "time" after it, on the router's rotating writer.
//
// Lines are gathered in per-thread buffers (the engine's I/O threads each
// get their own) that a background writer hands to the file, so a request
// never waits for the disk; a buffer that fills faster than the writer
// drains it is written by its own thread instead, so memory stays bounded
// and no line is dropped. Flush, Rotate and Stop write everything written
// before them. Safe to use from any number of threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commons/sawmill/sawmill.h"
#include "platform/core/result.h"

namespace zv::router::server::gantry {

class RequestLog {
 public:
  struct Options {
    size_t flush_bytes = 64 * 1024;    // a buffer this full wakes the writer
    size_t max_bytes = 1024 * 1024;    // a buffer this full is written by its own thread
    std::chrono::milliseconds interval{200};  // the writer's pace when nothing wakes it
    size_t buffers = 0;                // 0: two per usable CPU
  };

  // Starts the background writer on `sink`.
  explicit RequestLog(std::shared_ptr<commons::sawmill::Logger> sink);
  RequestLog(std::shared_ptr<commons::sawmill::Logger> sink, Options options);
  // Stops (see Stop).
  ~RequestLog();
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  // Adds the line of one record; `members` are the record's JSON members
  // without braces, as the engine renders them.
  void Write(std::string_view members);

  // Returns once every line written before the call is in the file.
  void Flush();

  // Flush, then moves the file aside as the writer's rotation does.
  zv::Status Rotate();

  // Writes what is buffered and joins the background writer; lines written
  // afterwards go to the file at once. Idempotent.
  void Stop();

 private:
  struct Buffer {
    std::mutex mu;        // guards text
    std::string text;
    std::mutex write_mu;  // keeps one buffer's batches in order; guards spare
    std::string spare;
  };

  void WriteOut(Buffer& b);
  void WriteOutAll();
  void Run();

  std::shared_ptr<commons::sawmill::Logger> sink_;
  Options options_;
  std::vector<std::unique_ptr<Buffer>> buffers_;
  std::mutex mu_;  // guards wake_, stop_
  std::condition_variable cv_;
  bool wake_ = false;
  bool stop_ = false;
  std::atomic<bool> stopped_{false};
  std::mutex stop_mu_;  // serialises Stop
  std::thread writer_;
};

// Appends the line of a record: {<members>,"level":"info","msg":"","time":"<now, local>"}
// and a line feed. The time's text is worked out once per second per thread.
void AppendRequestLogLine(std::string& out, std::string_view members, std::time_t now);

}  // namespace zv::router::server::gantry
