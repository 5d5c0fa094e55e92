#include "platform/http/client/transfer.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/http/url.h"
#include "platform/strings/strings.h"

namespace zv::platform::http::client_internal {

namespace {

// "Get", "Post": the method as it starts an error text.
std::string MethodWord(std::string_view method) {
  std::string out;
  for (std::size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    out.push_back(i == 0 ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                         : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

curl_slist* Append(curl_slist* list, const std::string& line) {
  curl_slist* next = curl_slist_append(list, line.c_str());
  return next == nullptr ? list : next;
}

ErrorKind KindOf(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::kDeadlineExceeded;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ErrorKind::kUnavailable;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return ErrorKind::kInvalidArgument;
    default:
      return ErrorKind::kIo;
  }
}

// True when `url` starts with "http://" or "https://", in any case, and
// names something after it.
bool HttpScheme(std::string_view url) {
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep + 3 >= url.size()) return false;
  std::string_view scheme = url.substr(0, sep);
  return strings::EqualFoldAscii(scheme, "http") || strings::EqualFoldAscii(scheme, "https");
}

}  // namespace

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<UrlParts> SplitUrl(std::string_view url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<UrlParts> out;
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = UrlParts{strings::ToLowerAscii(scheme), host, port};
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

std::string JoinUrl(std::string_view base, std::string_view url) {
  // Anything with a scheme is absolute (and refused later unless it is HTTP).
  std::size_t colon = url.find("://");
  bool has_scheme = colon != std::string_view::npos && colon > 0 &&
                    std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
                      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                    });
  if (has_scheme || base.empty()) return std::string(url);
  std::string out(base);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (!url.empty() && url.front() != '/' && url.front() != '?') out.push_back('/');
  out.append(url);
  return out;
}

Transfer::Transfer(const ClientOptions& options, ClientRequest request, zv::Context ctx)
    : options_(options), owned_(std::move(request)), request_(*owned_), ctx_(std::move(ctx)) {
  // Without a base the URL is taken over, not copied.
  url_ = options_.base_url.empty() ? std::move(owned_->url) : JoinUrl(options_.base_url, owned_->url);
  method_ = owned_->method.empty() ? std::string("GET") : std::move(owned_->method);
}

Transfer::Transfer(const ClientOptions& options, std::shared_ptr<const ClientRequest> request, zv::Context ctx)
    : options_(options), shared_(std::move(request)), request_(*shared_), ctx_(std::move(ctx)) {
  url_ = options_.base_url.empty() ? request_.url : JoinUrl(options_.base_url, request_.url);
  method_ = request_.method.empty() ? std::string("GET") : request_.method;
}

Transfer::~Transfer() {
  curl_slist_free_all(resolve_);
}

std::string Transfer::Lane() const {
  if (request_.proxy) return "proxy " + request_.proxy->url;
  const auto scheme = url_.find("://");
  if (scheme == std::string::npos) return url_;
  return url_.substr(0, url_.find_first_of("/?#", scheme + 3));
}

Error Transfer::TimedOut(std::chrono::milliseconds elapsed) const {
  if (ctx_deadline_first_) return Wrap(zv::ContextDeadlineExceeded());
  return Wrap(Error(fmt::format("Operation timed out after {} milliseconds", elapsed.count()), ErrorKind::kDeadlineExceeded));
}

Error Transfer::Wrap(const Error& cause) const {
  return Error(fmt::format("{} \"{}\": {}", MethodWord(method_), RedactUrl(url_), cause.Text()), cause.Kind())
      .WithCause(cause);
}

EasyProfile Transfer::Profile() const {
  EasyProfile p;
  p.options = &options_;
  p.method = method_;
  p.follow_redirects = request_.follow_redirects;
  p.keep_response_headers = request_.keep_response_headers;
  const std::string& method = method_;
  const bool has_body = !Body().empty() || request_.body_source || request_.body_length.has_value() ||
                        method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    p.body = EasyProfile::Body::kHead;
  } else if (has_body && !request_.body_source && !request_.follow_redirects) {
    // A body in memory goes out with the head in one write. (Not when
    // redirects are followed: curl would turn a redirected POST into GET.)
    p.body = EasyProfile::Body::kMemory;
  } else if (has_body) {
    p.body = request_.body_source && !request_.body_length ? EasyProfile::Body::kUploadChunked
                                                           : EasyProfile::Body::kUpload;
  }
  // Proxy: decided here, so curl never picks one from the environment itself.
  if (request_.proxy) {
    p.request_proxy = true;
    p.proxy = request_.proxy->url;
    p.proxy_username = request_.proxy->username;
    p.proxy_password = request_.proxy->password;
  } else {
    p.proxy = ChooseProxy(options_.proxy, url_);
  }
  return p;
}

Status Transfer::Configure(CURL* easy, EasyState& state, std::chrono::milliseconds spent) {
  if (auto err = ctx_.Err()) return Fail(Wrap(*err));
  sends_ = 0;
  no_descriptor_ = 0;
  easy_ = easy;
  spent_ = spent;
  // Only the scheme is checked here (a full parse per call costs as much as
  // curl's own); curl refuses a malformed rest itself.
  if (!HttpScheme(url_)) {
    return Fail(Wrap(Error("unsupported URL", ErrorKind::kInvalidArgument)));
  }
  EasyProfile profile = Profile();
  reset_ = state.profile.options == nullptr || !(state.profile == profile);
  if (reset_) {
    curl_easy_reset(easy);
    state.text_url_set = false;
    SetProfileOptions(easy, profile);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, state.errbuf);
    state.profile = std::move(profile);
  }
  state.errbuf[0] = '\0';
  errbuf_ = state.errbuf;
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  SetCallOptions(easy, state);
  return Ok();
}

void Transfer::SetProfileOptions(CURL* easy, const EasyProfile& profile) {
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Transfer::OnOpenSocket);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  if (options_.stall_timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.stall_timeout.count()));
  }

  if (profile.follow_redirects) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  }
  if (!options_.keep_alive) {
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  }

  curl_easy_setopt(easy, CURLOPT_PROXY, profile.proxy.c_str());
  if (profile.request_proxy) {
    // As given: loopback targets go through it too.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    if (!profile.proxy_username.empty()) {
      curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, profile.proxy_username.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, profile.proxy_password.c_str());
    }
  } else if (!profile.proxy.empty()) {
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "localhost,127.0.0.0/8,::1");
    if (options_.proxy.mode == ProxyOptions::Mode::kExplicit && !options_.proxy.username.empty()) {
      curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, options_.proxy.username.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, options_.proxy.password.c_str());
    }
  }

  const auto& tls = options_.tls;
  if (!tls.verify) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!tls.ca_pem.empty()) {
    curl_blob blob{const_cast<char*>(tls.ca_pem.data()), tls.ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  } else if (!tls.ca_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, tls.ca_file.c_str());
  }
  if (!tls.proxy_ca_pem.empty()) {
    curl_blob blob{const_cast<char*>(tls.proxy_ca_pem.data()), tls.proxy_ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &blob);
  }
  if (!tls.cert_pem.empty()) {
    curl_blob cert{const_cast<char*>(tls.cert_pem.data()), tls.cert_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
  } else if (!tls.cert_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_SSLCERT, tls.cert_file.c_str());
  }
  if (!tls.key_pem.empty()) {
    curl_blob key{const_cast<char*>(tls.key_pem.data()), tls.key_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
  } else if (!tls.key_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_SSLKEY, tls.key_file.c_str());
  }

  // Method and body.
  const std::string& method = profile.method;
  switch (profile.body) {
    case EasyProfile::Body::kHead:
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
      break;
    case EasyProfile::Body::kMemory:
      if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
      // curl sends such a body again by itself when a kept-alive connection
      // closes before any answer; a request that may have been written is
      // not sent twice unless its method is idempotent.
      if (method == "POST" || method == "PATCH") curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Transfer::OnPrereq);
      break;
    case EasyProfile::Body::kUpload:
    case EasyProfile::Body::kUploadChunked:
      curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::OnRead);
      break;
    case EasyProfile::Body::kNone:
      if (method != "GET") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
      break;
  }
  if (profile.keep_response_headers) curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
}

void Transfer::SetCallOptions(CURL* easy, EasyState& state) {
  const EasyProfile& profile = state.profile;
  // A call that follows redirects reports where it ended, which curl
  // tracks for a URL given as text only.
  if (!request_.follow_redirects && state.url_text != url_) {
    // Parsed as curl parses the text it is given; a URL it refuses goes to
    // curl as text, for curl's own error.
    state.url_text.clear();
    if (!state.url) state.url.reset(curl_url());
    char* normal = nullptr;
    if (state.url &&
        curl_url_set(state.url.get(), CURLUPART_URL, url_.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) ==
            CURLUE_OK &&
        curl_url_get(state.url.get(), CURLUPART_URL, &normal, 0) == CURLUE_OK) {
      state.url_text = url_;
      state.url_normal = normal;
    }
    curl_free(normal);
  }
  parsed_url_ = !request_.follow_redirects && !state.url_text.empty();
  if (parsed_url_) {
    // The URL curl reports for the call, as it writes it again.
    if (state.url_normal != url_) effective_url_ = state.url_normal;
    // A text URL left on the handle would still be what curl reports.
    if (state.text_url_set) curl_easy_setopt(easy, CURLOPT_URL, nullptr);
    state.text_url_set = false;
    curl_easy_setopt(easy, CURLOPT_CURLU, state.url.get());
  } else {
    curl_easy_setopt(easy, CURLOPT_CURLU, nullptr);
    curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
    state.text_url_set = true;
  }

  // Time-outs: the call's own and the context's deadline, whichever is first.
  std::chrono::milliseconds limit = OwnLimit();
  if (limit.count() > 0 && spent_.count() > 0) limit = std::max(limit - spent_, std::chrono::milliseconds(1));
  if (auto deadline = ctx_.Deadline()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - zv::Context::Clock::now());
    if (left <= std::chrono::milliseconds(0)) left = std::chrono::milliseconds(1);
    if (limit.count() <= 0 || left < limit) {
      limit = left;
      ctx_deadline_first_ = true;
    }
  }
  // 0: none, as after a reset.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(limit.count(), 0)));

  if (!options_.resolve.empty()) {
    for (const auto& r : options_.resolve) resolve_ = Append(resolve_, r);
    curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve_);
  }

  // Headers: the defaults unless the request names the same field. The
  // lines go into one buffer and the list curl reads points into it. The
  // lines the handle's last call wrote for the same leading fields are kept:
  // a field matches when its name and value are those bytes.
  std::string& text = state.header_text;
  text.reserve(512);  // the usual head, once per handle
  state.header_ends.reserve(16);
  std::size_t kept = 0;  // of state.fields
  bool matching = true;   // every field so far was one of those kept
  bool plain = true;      // every field so far was written as given
  auto keep_first = [&](std::size_t n) {
    state.fields.resize(n);
    state.header_ends.resize(n);
    text.resize(n == 0 ? 0 : state.fields[n - 1].End());
  };
  auto line = [&](std::string_view line_text) {
    text.append(line_text);
    text.push_back('\0');
    state.header_ends.push_back(text.size());
  };
  auto add = [&](const std::string& name, const std::string& value) {
    if (matching) {
      if (kept < state.fields.size()) {
        const HeaderLine& f = state.fields[kept];
        const std::string_view written(text.data() + f.start, f.End() - f.start - 1);
        if (f.name_size == name.size() && f.value_size == value.size() && written.starts_with(name) &&
            (value.empty() || written.substr(name.size() + 2) == value)) {
          ++kept;
          return;
        }
      }
      matching = false;
      keep_first(kept);
    }
    if (!ValidHeaderName(name)) {
      plain = false;
      return;
    }
    const std::size_t start = text.size();
    text.append(name);
    if (value.empty()) {
      text.push_back(';');  // curl sends "Name;" as a field with an empty value
    } else {
      text.append(": ");
      const std::size_t from = text.size();
      text.append(value);
      if (value.find_first_of("\r\n") != std::string::npos) {
        std::replace_if(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(),
                        [](char c) { return c == '\r' || c == '\n'; }, ' ');
        plain = false;
      }
    }
    line({});
    if (plain) state.fields.push_back({start, name.size(), value.size()});
  };
  for (const auto& [name, value] : options_.default_headers) {
    if (!request_.headers.Has(name)) add(name, value);
  }
  for (const auto& [name, value] : request_.headers) add(name, value);
  // Fewer fields than the last call's, or as many: its other lines go.
  // (state.fields stays the lines written as given up to the first that
  // was not: a prefix of the lines, and the next call's to keep.)
  if (matching) keep_first(kept);
  line("Expect:");  // no 100-continue round trip

  switch (profile.body) {
    case EasyProfile::Body::kMemory:
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(Body().size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, Body().data());
      if (profile.method == "POST" || profile.method == "PATCH") curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
      // curl would add a form content type of its own.
      if (!request_.headers.Has("Content-Type") && !options_.default_headers.Has("Content-Type")) line("Content-Type:");
      break;
    case EasyProfile::Body::kUpload:
      curl_easy_setopt(easy, CURLOPT_READDATA, this);
      curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE,
                       static_cast<curl_off_t>(request_.body_source ? *request_.body_length : Body().size()));
      break;
    case EasyProfile::Body::kUploadChunked:
      curl_easy_setopt(easy, CURLOPT_READDATA, this);
      line("Transfer-Encoding: chunked");
      break;
    case EasyProfile::Body::kHead:
    case EasyProfile::Body::kNone:
      break;
  }
  state.header_nodes.assign(state.header_ends.size(), curl_slist{});
  for (std::size_t i = 0, start = 0; i < state.header_ends.size(); start = state.header_ends[i++]) {
    state.header_nodes[i].data = state.header_text.data() + start;
    state.header_nodes[i].next = i + 1 < state.header_nodes.size() ? &state.header_nodes[i + 1] : nullptr;
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, state.header_nodes.empty() ? nullptr : state.header_nodes.data());
  if (profile.keep_response_headers) curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
}

std::size_t Transfer::OnHeader(char* data, std::size_t size, std::size_t n, void* p) {
  auto* self = static_cast<Transfer*>(p);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new head (after 100 Continue or a followed redirect).
    self->response_.headers.Clear();
    std::size_t sp = line.find(' ');
    self->response_.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    self->response_.headers.Add(line.substr(0, colon), value);
  }
  return size * n;
}

std::size_t Transfer::OnWrite(char* data, std::size_t size, std::size_t n, void* p) {
  auto* self = static_cast<Transfer*>(p);
  std::string_view chunk(data, size * n);
  if (self->request_.sink) {
    if (!self->request_.keep_response_headers && self->response_.status == 0) {
      long status = 0;
      curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &status);
      self->response_.status = static_cast<int>(status);
    }
    if (auto st = self->request_.sink(self->response_, chunk); !st) {
      self->callback_error_ = st.error();
      return 0;
    }
    return chunk.size();
  }
  if (self->response_.body.size() + chunk.size() > self->options_.max_response_bytes) {
    self->callback_error_ = Error(fmt::format("response body larger than {} bytes", self->options_.max_response_bytes),
                                  ErrorKind::kInvalidArgument);
    return 0;
  }
  self->response_.body.append(chunk);
  return chunk.size();
}

int Transfer::OnPrereq(void* p, char*, char*, int, int) {
  auto* self = static_cast<Transfer*>(p);
  if (++self->sends_ == 1) return CURL_PREREQFUNC_OK;
  self->callback_error_ =
      Error("the connection closed before an answer; the request is not sent again", ErrorKind::kIo);
  return CURL_PREREQFUNC_ABORT;
}

std::size_t Transfer::OnRead(char* data, std::size_t size, std::size_t n, void* p) {
  auto* self = static_cast<Transfer*>(p);
  std::size_t room = size * n;
  if (self->request_.body_source) {
    auto got = self->request_.body_source(std::span<char>(data, room));
    if (!got) {
      self->callback_error_ = got.error();
      return CURL_READFUNC_ABORT;
    }
    return std::min(*got, room);
  }
  const std::string& body = self->Body();
  std::size_t len = std::min(room, body.size() - self->body_pos_);
  std::memcpy(data, body.data() + self->body_pos_, len);
  self->body_pos_ += len;
  return len;
}

curl_socket_t Transfer::OnOpenSocket(void* p, curlsocktype, curl_sockaddr* address) {
  const curl_socket_t fd = ::socket(address->family, address->socktype, address->protocol);
  if (fd == CURL_SOCKET_BAD && (errno == EMFILE || errno == ENFILE)) static_cast<Transfer*>(p)->no_descriptor_ = errno;
  return fd;
}

Result<ClientResponse> Transfer::Finish(CURL* easy, CURLcode code) {
  if (callback_error_) return Fail(Wrap(*callback_error_));
  if (code != CURLE_OK) {
    if (code == CURLE_OPERATION_TIMEDOUT && ctx_deadline_first_) return Fail(Wrap(zv::ContextDeadlineExceeded()));
    if (auto err = ctx_.Err()) return Fail(Wrap(*err));
    const bool noted = errbuf_ != nullptr && errbuf_[0] != '\0';
    std::string detail = noted ? std::string(errbuf_) : std::string(curl_easy_strerror(code));
    // curl reports it as a connection refused "after 0 ms".
    if (no_descriptor_ != 0) detail += fmt::format(" (no descriptor for a socket: {})", std::strerror(no_descriptor_));
    return Fail(Wrap(Error(detail, KindOf(code))));
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  response_.status = static_cast<int>(status);
  if (parsed_url_) {
    // curl's own record of a parsed URL may be an earlier call's.
    response_.url = effective_url_.empty() ? std::move(url_) : std::move(effective_url_);
    return std::move(response_);
  }
  char* effective = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
  // The call's last use of url_: taken over when it is what curl reports.
  if (effective == nullptr || url_ == effective) {
    response_.url = std::move(url_);
  } else {
    response_.url = effective;
  }
  return std::move(response_);
}

}  // namespace zv::platform::http::client_internal
