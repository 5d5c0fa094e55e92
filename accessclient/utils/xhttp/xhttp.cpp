#include "accessclient/utils/xhttp/xhttp.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "platform/format/format.h"
#include "platform/http/url.h"
#include "platform/jws/base64.h"

namespace zv::accessclient::utils::xhttp {

namespace http = platform::http;

namespace {

// One shared setup per (TLS mode, dial time-out, proxy URL): an insecure
// builder never changes what a verifying one gets.
using SetupKey = std::tuple<bool, std::chrono::seconds::rep, std::string, std::string, std::string>;

struct Shared {
  std::mutex mu;
  std::map<SetupKey, std::shared_ptr<http::Client>> clients;
  ProxyConfigFunc proxy_config;
};

Shared& State() {
  static auto* state = new Shared();  // never released, like the process's connections
  return *state;
}

std::shared_ptr<http::Client> SharedClient(bool insecure, std::chrono::seconds dial, const http::ProxyOptions& proxy) {
  auto& st = State();
  const SetupKey key{insecure, dial.count(), proxy.url, proxy.username, proxy.password};
  std::lock_guard lock(st.mu);
  auto& slot = st.clients[key];
  if (!slot) {
    http::ClientOptions opts;
    opts.connect_timeout = dial.count() > 0 ? std::chrono::milliseconds(dial) : std::chrono::milliseconds(0);
    // No overall limit is wanted, but an access service that never answers
    // must not hold a caller forever: bound the wait as for response headers.
    opts.timeout = std::chrono::seconds(300);
    opts.tls.verify = !insecure;
    opts.proxy = proxy;
    opts.keep_alive = false;
    opts.max_response_bytes = kMaxResponseBytes;
    slot = std::make_shared<http::Client>(std::move(opts));
  }
  return slot;
}

// The proxy options of "http://host:port", or nullopt when that is no URL.
std::optional<http::ProxyOptions> ProxyFromConfig(const models::ProxyConfig& cfg) {
  if (cfg.Host.empty() || cfg.Port < 0 || cfg.Port > 65535) return std::nullopt;
  for (char c : cfg.Host) {
    if (c <= ' ' || c == '/' || c == '@' || c == '?' || c == '#' || c == '\\' || c == 0x7f) return std::nullopt;
  }
  std::string user = cfg.User;
  std::string password = cfg.User.empty() ? std::string() : cfg.Password;
  return http::ProxyOptions::Explicit(zv::format::Sprintf("http://%s:%d", cfg.Host, cfg.Port), std::move(user),
                                      std::move(password));
}

}  // namespace

int StatusOf(const zv::Error& err) {
  const auto* st = err.As<StatusError>();
  return st == nullptr ? 0 : st->response().status;
}

std::shared_ptr<HTTPClientImpl> NewBuilder() { return std::make_shared<HTTPClientImpl>(); }

void SetProxyConfigFunc(ProxyConfigFunc fn) {
  auto& st = State();
  std::lock_guard lock(st.mu);
  st.proxy_config = std::move(fn);
}

void WaitAndExit() {
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::exit(1);
}

HTTPClient& HTTPClientImpl::User(std::string user) {
  user_name_ = std::move(user);
  return *this;
}
HTTPClient& HTTPClientImpl::Password(std::string password) {
  pass_ = std::move(password);
  return *this;
}
HTTPClient& HTTPClientImpl::Proxy(bool enable) {
  if (enable) proxy_enable_ = true;
  return *this;
}
HTTPClient& HTTPClientImpl::SetInsecure(bool insecure) {
  if (insecure) ssl_insecure_ = true;
  return *this;
}
HTTPClient& HTTPClientImpl::CustomDialTimeout(int seconds) {
  dial_time_ = std::chrono::seconds(seconds);
  return *this;
}

std::shared_ptr<HTTPClient> HTTPClientImpl::Build() {
  ProxyConfigFunc source;
  {
    auto& st = State();
    std::lock_guard lock(st.mu);
    source = st.proxy_config;
  }
  http::ProxyOptions proxy = http::ProxyOptions::None();
  if (source && proxy_enable_) {
    auto [enabled, cfg] = source();
    if (enabled) {
      auto parsed = ProxyFromConfig(cfg);
      if (!parsed) WaitAndExit();
      proxy = std::move(*parsed);
    }
  }
  auto built = std::make_shared<HTTPClientImpl>();
  built->client_ = SharedClient(ssl_insecure_, dial_time_, proxy);
  built->proxy_enable_ = proxy_enable_;
  built->dial_time_ = dial_time_;
  return built;
}

Result<Response> HTTPClientImpl::Send(std::string method, const std::string& url, const std::string& content_type,
                                      std::string body, const Headers& headers, const zv::Context& ctx) {
  if (!client_) {
    return Fail(zv::Errorf("%s %q: http client was not built", method, url));
  }
  http::ClientRequest req;
  req.method = std::move(method);
  req.url = url;
  req.body = std::move(body);
  if (!content_type.empty()) req.headers.Set("Content-Type", content_type);
  for (const auto& [name, value] : headers) req.headers.Set(name, value);
  if (!user_name_.empty() || !pass_.empty()) {
    req.headers.Set("Authorization", "Basic " + platform::jws::Base64StdEncode(user_name_ + ":" + pass_));
  }
  auto answer = client_->Do(ctx, std::move(req));
  if (!answer) return Fail(answer.error());
  Response out;
  out.status = answer->status;
  out.status_text = std::to_string(answer->status);
  if (auto text = http::StatusText(answer->status); !text.empty()) {
    out.status_text += " ";
    out.status_text += text;
  }
  out.headers = std::move(answer->headers);
  out.body = std::move(answer->body);
  if (out.status >= 400) {
    const int status = out.status;
    return Fail(zv::Error("Failed to access :" + url + " return status code : " + std::to_string(status))
                    .WithDetail(std::make_shared<StatusError>(std::move(out))));
  }
  return out;
}

Result<Response> HTTPClientImpl::Post(const std::string& url, const std::string& content_type, std::string body,
                                      const Headers& headers) {
  return Send("POST", url, content_type, std::move(body), headers, zv::Context::Background());
}
Result<Response> HTTPClientImpl::Put(const std::string& url, const std::string& content_type, std::string body,
                                     const Headers& headers) {
  return Send("PUT", url, content_type, std::move(body), headers, zv::Context::Background());
}
Result<Response> HTTPClientImpl::Patch(const std::string& url, const std::string& content_type, std::string body,
                                       const Headers& headers) {
  return Send("PATCH", url, content_type, std::move(body), headers, zv::Context::Background());
}
Result<Response> HTTPClientImpl::Get(const std::string& url, const Headers& headers) {
  return Send("GET", url, "application/json", "", headers, zv::Context::Background());
}
Result<Response> HTTPClientImpl::GetWithCancel(const std::string& url, const Headers& headers,
                                               const zv::Context& cancel) {
  return Send("GET", url, "application/json", "", headers, cancel);
}
Result<Response> HTTPClientImpl::Head(const std::string& url, const Headers& headers) {
  return Send("HEAD", url, "", "", headers, zv::Context::Background());
}
Result<Response> HTTPClientImpl::Delete(const std::string& url, const std::string& /*content_type*/,
                                        const Headers& headers) {
  return Send("DELETE", url, "application/json", "", headers, zv::Context::Background());
}

}  // namespace zv::accessclient::utils::xhttp
