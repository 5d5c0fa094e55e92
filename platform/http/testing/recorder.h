// ResponseRecorder: a ResponseWriter that keeps the answer in memory, for
// tests that call handlers and middlewares directly.
#pragma once

#include <string>

#include "platform/http/server/handler.h"

namespace zv::platform::http::testing {

class ResponseRecorder : public ResponseWriter {
 public:
  Header& Headers() override { return headers_; }
  void WriteHeader(int status) override;
  void WriteHeaderNow() override { written_ = true; }
  Status Write(std::string_view data) override;
  Status Flush() override;
  int StatusCode() const override { return status_; }
  bool Written() const override { return written_; }
  bool Committed() const override { return flushes_ > 0; }
  std::uint64_t BytesWritten() const override { return body_.size(); }
  Result<std::unique_ptr<HijackedConn>> Hijack() override;

  const std::string& Body() const { return body_; }
  int Flushes() const { return flushes_; }

 private:
  Header headers_;
  int status_ = 200;
  bool written_ = false;
  int flushes_ = 0;
  std::string body_;
};

// A request for `method` and `target` with the given headers and body.
Request MakeRequest(std::string method, std::string target, Header headers = {}, std::string body = "");

}  // namespace zv::platform::http::testing
