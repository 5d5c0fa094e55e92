// ResponseWriter: how a handler answers.
//
// The status and headers may change until the response is committed (its
// head sent). Body bytes are buffered; when the buffer fills, on Flush() or
// when the handler returns they go out: with a Content-Length when the whole
// body is known (or the handler set one), otherwise chunked. A writer is used
// by the request's own thread only. Middlewares may wrap it; a wrapper
// forwards what it does not change.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/http/header.h"

namespace zv::platform::http {

// A connection taken over from the server (for CONNECT and upgrades). The
// server no longer reads, writes, times out or closes it; it is closed when
// this object is destroyed. Blocking I/O only; one reader and one writer at a
// time at most, or use the raw descriptor.
class HijackedConn {
 public:
  virtual ~HijackedConn() = default;
  // Bytes the client had already sent past the request head.
  virtual std::string TakeBuffered() = 0;
  // Reads at least one byte; 0 at end of stream.
  virtual Result<std::size_t> Read(std::span<char> out) = 0;
  virtual Status Write(std::string_view data) = 0;
  virtual void Close() = 0;
  // The socket descriptor, for callers that poll it themselves.
  virtual int NativeHandle() const = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The response headers; changes after Committed() have no effect.
  virtual Header& Headers() = 0;
  // Sets the status to send (100..999). Ignored once Written(): the first
  // body write or WriteHeaderNow() freezes it. Throws std::invalid_argument
  // for an impossible code.
  virtual void WriteHeader(int status) = 0;
  // Freezes the status without writing body bytes.
  virtual void WriteHeaderNow() = 0;
  // Appends body bytes (freezing the status). Fails once the client is gone
  // or when more bytes than a declared Content-Length are written.
  virtual Status Write(std::string_view data) = 0;
  // Sends the head and the buffered body now (the rest will be chunked unless
  // a Content-Length was set).
  virtual Status Flush() = 0;

  // The status that is or will be sent (200 when none was set).
  virtual int StatusCode() const = 0;
  // True once the status is frozen.
  virtual bool Written() const = 0;
  // True once the head has been sent.
  virtual bool Committed() const = 0;
  // Body bytes accepted so far.
  virtual std::uint64_t BytesWritten() const = 0;

  // Takes the connection over. Only before anything was committed; the
  // server sends nothing more on it. On a TLS connection the TLS session
  // goes on inside the server: the returned connection carries the
  // decrypted bytes both ways (a local socket relayed by the server, with
  // the server's idle time-out), so callers treat both kinds alike.
  virtual Result<std::unique_ptr<HijackedConn>> Hijack() = 0;
};

}  // namespace zv::platform::http
