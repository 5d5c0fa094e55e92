#include "platform/http/testing/recorder.h"

#include <stdexcept>

namespace zv::platform::http::testing {

void ResponseRecorder::WriteHeader(int status) {
  if (status < 100 || status > 999) throw std::invalid_argument("invalid WriteHeader code");
  if (!written_) status_ = status;
}

Status ResponseRecorder::Write(std::string_view data) {
  written_ = true;
  body_.append(data);
  return Ok();
}

Status ResponseRecorder::Flush() {
  written_ = true;
  ++flushes_;
  return Ok();
}

Result<std::unique_ptr<HijackedConn>> ResponseRecorder::Hijack() {
  return Fail(Error("hijack is not supported by the recorder", ErrorKind::kInvalidArgument));
}

Request MakeRequest(std::string method, std::string target, Header headers, std::string body) {
  auto length = body.size();
  Request r(Request::Line{std::move(method), std::move(target), 11}, std::move(headers),
            std::make_shared<StringBody>(std::move(body)));
  r.SetContentLength(length);
  r.SetPeer("192.0.2.10:5555", "127.0.0.1:80", false);
  return r;
}

}  // namespace zv::platform::http::testing
