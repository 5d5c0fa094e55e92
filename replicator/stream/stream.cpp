#include "replicator/stream/stream.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <boost/url/parse.hpp>

#include "platform/encoding/json_dump.h"
#include "platform/format/format.h"
#include "replicator/log/log.h"
#include "replicator/utils/utils.h"

namespace zv::replicator::stream {

ChunkEncondingHandlerImpl::ChunkEncondingHandlerImpl(zv::platform::http::ResponseWriter& writer,
                                                     std::chrono::milliseconds interval)
    : writer_(writer), interval_(interval) {}

ChunkEncondingHandlerImpl::~ChunkEncondingHandlerImpl() { Stop(); }

void ChunkEncondingHandlerImpl::KeepProgress() { Start(true); }
void ChunkEncondingHandlerImpl::KeepAlive() { Start(false); }

void ChunkEncondingHandlerImpl::Start(bool progress) {
  if (thread_.joinable()) return;
  // The first write goes out before the work starts, so that the status
  // line reaches the client at once.
  {
    std::lock_guard lock(mu_);
    if (!WriteOnce(progress)) return;
  }
  thread_ = std::thread([this, progress] { utils::RecoverFromPanic([&] { Loop(progress); }); });
}

bool ChunkEncondingHandlerImpl::WriteOnce(bool progress) {
  std::string text = progress ? zv::format::Sprintf("{\"bytes_transferred\": %d}\r\n", total_.load()) : "\n";
  zv::Status st = writer_.Write(text);
  if (st) st = writer_.Flush();
  if (st) return true;
  log::Get()->Error(progress ? "can't send progress message, exiting now: " : "can't send keep alive message, exiting now: ",
                    st.error().Text());
  return false;
}

void ChunkEncondingHandlerImpl::Loop(bool progress) {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait_for(lock, interval_, [this] { return done_; });
    if (done_ || !WriteOnce(progress)) return;
  }
}

void ChunkEncondingHandlerImpl::SendProgress(std::int64_t bytes) {
  if (!closed_.load()) total_.fetch_add(bytes);
}

void ChunkEncondingHandlerImpl::Stop() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ChunkEncondingHandlerImpl::WriteResponse(const blob::Resp& resp) {
  closed_.store(true);
  Stop();
  std::string body;
  try {
    body = platform::encoding::DumpJson(resp.ToJson());
  } catch (const std::exception& e) {
    log::Get()->Error("Server marshal response failed with error: ", std::string(e.what()));
    body = std::string("error during sending response: ") + e.what();
  }
  (void)writer_.Write(body);  // a client that went away loses the record
}

namespace {

constexpr std::size_t kReadBuffer = 4096;
constexpr std::size_t kMaxValueBytes = 1 << 20;

// Splits the bytes of a body, line ends removed, into top-level JSON
// objects without holding more than the value under way.
class ValueSplitter {
 public:
  explicit ValueSplitter(blob::Resp& out) : out_(out) {}

  zv::Status Feed(std::string_view bytes) {
    for (char c : bytes) {
      if (value_.empty()) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c != '{') return zv::Fail(zv::Errorf("invalid character %q looking for beginning of value", std::string(1, c)));
      }
      if (c == '\n' || (c == '\r' && !in_string_)) {
        continue;  // line ends are not part of the values (no raw ones inside strings)
      }
      value_.push_back(c);
      if (value_.size() > kMaxValueBytes) return zv::Fail(zv::Error("json value too large"));
      if (in_string_) {
        if (escaped_) escaped_ = false;
        else if (c == '\\') escaped_ = true;
        else if (c == '"') in_string_ = false;
        continue;
      }
      if (c == '"') in_string_ = true;
      else if (c == '{' || c == '[') ++depth_;
      else if ((c == '}' || c == ']') && --depth_ == 0) {
        if (auto st = Complete(); !st) return st;
      }
    }
    return zv::Ok();
  }

  zv::Status End() const {
    if (!value_.empty()) return zv::Fail(zv::Error("unexpected EOF"));
    return zv::Ok();
  }

 private:
  zv::Status Complete() {
    auto j = nlohmann::json::parse(value_, nullptr, false);
    value_.clear();
    if (j.is_discarded()) return zv::Fail(zv::Error("invalid JSON value"));
    return out_.MergeJson(j);
  }

  blob::Resp& out_;
  std::string value_;
  int depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
};

}  // namespace

zv::Status ReadChunkedStream(zv::platform::io::ReadCloser& body, blob::Resp& out) {
  ValueSplitter splitter(out);
  zv::Status result = zv::Ok();
  for (;;) {
    auto chunk = body.Read(kReadBuffer);
    if (!chunk) {
      log::Get()->Error("Client read line failed with error: ", chunk.error().Text());
      result = zv::Fail(chunk.error());
      break;
    }
    if (chunk->empty()) {
      result = splitter.End();
      if (!result) log::Get()->Error("Client decode line failed with error: ", result.error().Text());
      break;
    }
    if (auto st = splitter.Feed(*chunk); !st) {
      log::Get()->Error("Client decode line failed with error: ", st.error().Text());
      result = st;
      break;
    }
  }
  (void)body.Close();  // nothing more is read from it
  return result;
}

std::pair<std::string, std::optional<zv::Error>> GetIpFromUrl(const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return {url, zv::Errorf("parse %q: %s", url, parsed.error().message())};
  std::string host = parsed->host_address();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return {host, zv::Errorf("lookup %s: %s", host, ::gai_strerror(rc))};
  std::string found;
  for (addrinfo* a = res; a != nullptr && found.empty(); a = a->ai_next) {
    char buf[INET_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
      found = buf;
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr;
      if (IN6_IS_ADDR_V4MAPPED(in6)) {
        ::inet_ntop(AF_INET, &in6->s6_addr[12], buf, sizeof buf);
        found = buf;
      }
    }
  }
  ::freeaddrinfo(res);
  if (found.empty()) return {host, zv::Error("Unknown host " + host)};
  return {found, std::nullopt};
}

std::pair<std::string, std::optional<zv::Error>> GetRemoteClientIp(const zv::platform::http::Request& r) {
  const std::string forwarded = r.Headers().Get("X-Forwarded-For");
  if (!forwarded.empty()) {
    std::string first = forwarded.substr(0, forwarded.find(','));
    if (!first.empty()) return {first, std::nullopt};
  }
  const std::string& addr = r.RemoteAddr();
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return {addr, zv::Errorf("address %s: missing port in address", addr)};
  std::string host = addr.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return {addr, zv::Errorf("address %s: missing ']' in address", addr)};
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return {addr, zv::Errorf("address %s: too many colons in address", addr)};
  }
  return {host, std::nullopt};
}

}  // namespace zv::replicator::stream
