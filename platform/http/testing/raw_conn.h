// A plain blocking TCP connection for tests that must see the bytes on the
// wire (keep-alive, chunking, time-outs), with read deadlines.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace zv::platform::http::testing {

class RawConn {
 public:
  // Connects to 127.0.0.1:port; throws std::runtime_error when it cannot.
  explicit RawConn(int port);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  void Send(std::string_view data);
  // Reads until `text` is in what was received (returns everything up to and
  // including it), the peer closes or `timeout` passes (returns "").
  std::string ReadUntil(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads one whole response (head plus Content-Length or chunked body);
  // "" on time-out, with what arrived kept for the next call.
  std::string ReadResponse(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the peer closes within `timeout` (data before the close is kept).
  bool WaitClosed(std::chrono::milliseconds timeout);
  // Bytes received and not yet returned.
  const std::string& Pending() const { return pending_; }
  void CloseWrite();
  int NativeHandle() const { return fd_; }

 private:
  // Reads once with a deadline; false on timeout, sets closed_ at EOF.
  bool Fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string pending_;
  bool closed_ = false;
};

}  // namespace zv::platform::http::testing
