// Long transfer answers: status 200 at once, then progress lines (or
// keep-alive line feeds) while the work goes on, then one JSON final
// record. ChunkEncondingHandlerImpl writes such an answer, ReadChunkedStream
// reads one; GetIpFromUrl and GetRemoteClientIp name the peer of a transfer
// for the traffic records.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/core/result.h"
#include "platform/http/server/request.h"
#include "platform/http/server/response_writer.h"
#include "platform/io/io.h"
#include "replicator/blob/records.h"

namespace zv::replicator::stream {

// The writer of one streamed answer. The handler's thread starts it
// (KeepProgress or KeepAlive), may call SendProgress from any thread while
// it works, and calls WriteResponse once at the end; until then only the
// streaming thread touches the response writer, after it only the caller.
// The destructor stops and joins the streaming thread.
class ChunkEncondingHandlerImpl {
 public:
  ChunkEncondingHandlerImpl(zv::platform::http::ResponseWriter& writer, std::chrono::milliseconds interval);
  ~ChunkEncondingHandlerImpl();
  ChunkEncondingHandlerImpl(const ChunkEncondingHandlerImpl&) = delete;
  ChunkEncondingHandlerImpl& operator=(const ChunkEncondingHandlerImpl&) = delete;

  // Writes "{"bytes_transferred": <total>}\r\n" at once and every interval.
  void KeepProgress();
  // Writes one line feed at once and every interval: a flush of nothing
  // sends nothing on a chunked answer, and proxies would see an idle line.
  void KeepAlive();
  // Adds to the running total; ignored once the final record is written.
  void SendProgress(std::int64_t bytes);
  std::int64_t TotalBytesTransferred() const { return total_.load(); }
  // Stops the streaming (a write under way finishes first), then writes
  // the record's JSON, with no line end.
  void WriteResponse(const blob::Resp& resp);

 private:
  void Start(bool progress);
  void Loop(bool progress);
  // One progress line or line feed, flushed; false (logged) when it failed.
  bool WriteOnce(bool progress);  // with mu_ held
  void Stop();

  zv::platform::http::ResponseWriter& writer_;
  const std::chrono::milliseconds interval_;
  std::atomic<std::int64_t> total_{0};
  std::atomic<bool> closed_{false};
  std::mutex mu_;                // held for each write of the streaming thread
  std::condition_variable cv_;
  bool done_ = false;            // guarded by mu_
  std::thread thread_;
};

// Reads a streamed answer's body to its end: line ends are dropped, the
// rest is read as a sequence of JSON objects, each merged into `out`. A body
// that ends cleanly after zero or more values succeeds; one cut inside a
// value, or holding anything but objects, fails. One value may hold at most
// 1 MiB. The body is closed before returning.
zv::Status ReadChunkedStream(zv::platform::io::ReadCloser& body, blob::Resp& out);

// The first IPv4 address (IPv4-mapped IPv6 counts) of the URL's host. On
// failure also returns a text to use instead: the URL when it does not
// parse, else the host name.
std::pair<std::string, std::optional<zv::Error>> GetIpFromUrl(const std::string& url);

// The first field of a non-empty "X-Forwarded-For" (unchanged), else the
// host of the peer's address; on failure the whole peer address and the
// error.
std::pair<std::string, std::optional<zv::Error>> GetRemoteClientIp(const zv::platform::http::Request& r);

}  // namespace zv::replicator::stream
