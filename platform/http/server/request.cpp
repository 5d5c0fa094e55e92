#include "platform/http/server/request.h"

#include <algorithm>
#include <cstring>

#include "platform/strings/strings.h"

namespace zv::platform::http {

const Error& ErrBodyTooLarge() {
  static const Error kErr("http: request body too large", ErrorKind::kInvalidArgument);
  return kErr;
}

Result<std::string> BodyReader::ReadAll(std::size_t limit) {
  std::string out;
  char buf[16384];
  while (true) {
    auto n = Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > limit) return Fail(ErrBodyTooLarge());
    out.append(buf, *n);
  }
}

Result<std::size_t> StringBody::Read(std::span<char> out) {
  std::size_t n = std::min(out.size(), data_.size() - pos_);
  std::memcpy(out.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

const std::any* ValueMap::Find(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

bool ValueMap::Erase(std::string_view key) {
  auto it = values_.find(key);
  if (it == values_.end()) return false;
  values_.erase(it);
  return true;
}

Request::Request(Line line, Header headers, std::shared_ptr<BodyReader> body)
    : line_(std::move(line)), headers_(std::move(headers)), body_(std::move(body)) {
  if (!body_) body_ = std::make_shared<StringBody>(std::string());
  std::string_view target = line_.target;
  host_ = headers_.Get("Host");
  if (line_.method == "CONNECT") {
    // Authority form: the target is the host to tunnel to.
    host_ = line_.target;
    return;
  }
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && strings::EqualFoldAscii(target.substr(0, scheme.size()), scheme)) {
      target.remove_prefix(scheme.size());
      std::size_t end = target.find_first_of("/?");
      host_ = std::string(target.substr(0, end));
      target = end == std::string_view::npos ? std::string_view() : target.substr(end);
      break;
    }
  }
  std::size_t q = target.find('?');
  raw_path_ = std::string(target.substr(0, q));
  if (raw_path_.empty() || raw_path_[0] != '/') raw_path_.insert(raw_path_.begin(), '/');
  if (q != std::string_view::npos) {
    raw_query_ = std::string(target.substr(q + 1));
    query_ = ParseQuery(raw_query_);
  }
}

std::string Request::Path() const {
  auto decoded = Unescape(raw_path_, false);
  return decoded ? std::move(*decoded) : raw_path_;
}

std::string_view Request::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

bool Request::RunAgainAfter(std::chrono::nanoseconds delay) {
  if (!run_again_allowed_ || !body_->Rewind()) return false;
  run_again_ = std::max(delay, std::chrono::nanoseconds(0));
  return true;
}

void Request::SetPeer(std::string remote, std::string local, bool tls) {
  remote_addr_ = std::move(remote);
  local_addr_ = std::move(local);
  tls_ = tls;
}

void Request::SetRoute(std::string pattern, PathParams params) {
  pattern_ = std::move(pattern);
  params_ = std::move(params);
}

}  // namespace zv::platform::http
