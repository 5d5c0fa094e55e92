// The HTTP client of the access client library: a small builder over a few
// process-wide connection setups, one per TLS mode, dial time-out and proxy.
//
// A builder (HTTPClientImpl) is configured with User/Password/Proxy/
// SetInsecure/CustomDialTimeout and then Build()s a sender bound to the shared
// setup that matches it. Senders are safe to share between threads; builders
// are not. Connections are not reused: each request opens and closes its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "accessclient/models/system.h"
#include "platform/context/context.h"
#include "platform/core/result.h"
#include "platform/http/client/client.h"
#include "platform/http/header.h"

namespace zv::platform::http {
class Client;
}

namespace zv::accessclient::utils::xhttp {

using Headers = platform::http::Header;

// An answer, read whole.
struct Response {
  int status = 0;
  std::string status_text;  // "204 No Content"
  Headers headers;
  std::string body;
};

// Detail of the error an answer of status 400 or above gives: the answer
// itself, found with Error::As<StatusError>().
class StatusError final : public zv::ErrorDetail {
 public:
  explicit StatusError(Response response) : response_(std::move(response)) {}
  const Response& response() const { return response_; }

 private:
  Response response_;
};

// The status of an answer behind `err`, or 0 when `err` is no status error.
int StatusOf(const zv::Error& err);

// Bodies larger than this fail the request: outside services cannot make
// the library hold unbounded memory.
inline constexpr std::uint64_t kMaxResponseBytes = 32ull << 20;

class HTTPClient {
 public:
  virtual ~HTTPClient() = default;

  // Builder operations: change this object and return it.
  virtual HTTPClient& User(std::string user) = 0;
  virtual HTTPClient& Password(std::string password) = 0;
  // true asks for the proxy client; false leaves the setting as it was.
  virtual HTTPClient& Proxy(bool enable) = 0;
  // true skips verification of server certificates; false leaves it.
  virtual HTTPClient& SetInsecure(bool insecure) = 0;
  virtual HTTPClient& CustomDialTimeout(int seconds) = 0;

  // A new sender bound to the shared setup for this builder's TLS mode, dial
  // time-out and proxy choice. User and password are not carried over.
  virtual std::shared_ptr<HTTPClient> Build() = 0;

  // Sending. The content type, when not empty, is set first; the headers
  // replace fields of the same name (any case). Transport failures are
  // errors; an answer of 400 or above is the error "Failed to access :<url>
  // return status code : <n>" carrying the answer (StatusError).
  virtual Result<Response> Post(const std::string& url, const std::string& content_type, std::string body,
                                const Headers& headers) = 0;
  virtual Result<Response> Put(const std::string& url, const std::string& content_type, std::string body,
                               const Headers& headers) = 0;
  virtual Result<Response> Patch(const std::string& url, const std::string& content_type, std::string body,
                                 const Headers& headers) = 0;
  virtual Result<Response> Get(const std::string& url, const Headers& headers) = 0;
  // As Get; the request is abandoned when `cancel` ends.
  virtual Result<Response> GetWithCancel(const std::string& url, const Headers& headers,
                                         const zv::Context& cancel) = 0;
  virtual Result<Response> Head(const std::string& url, const Headers& headers) = 0;
  // Always sent as "application/json", whatever `content_type` says.
  virtual Result<Response> Delete(const std::string& url, const std::string& content_type,
                                  const Headers& headers) = 0;
};

class HTTPClientImpl final : public HTTPClient {
 public:
  HTTPClientImpl() = default;

  HTTPClient& User(std::string user) override;
  HTTPClient& Password(std::string password) override;
  HTTPClient& Proxy(bool enable) override;
  HTTPClient& SetInsecure(bool insecure) override;
  HTTPClient& CustomDialTimeout(int seconds) override;
  std::shared_ptr<HTTPClient> Build() override;

  Result<Response> Post(const std::string& url, const std::string& content_type, std::string body,
                        const Headers& headers) override;
  Result<Response> Put(const std::string& url, const std::string& content_type, std::string body,
                       const Headers& headers) override;
  Result<Response> Patch(const std::string& url, const std::string& content_type, std::string body,
                         const Headers& headers) override;
  Result<Response> Get(const std::string& url, const Headers& headers) override;
  Result<Response> GetWithCancel(const std::string& url, const Headers& headers, const zv::Context& cancel) override;
  Result<Response> Head(const std::string& url, const Headers& headers) override;
  Result<Response> Delete(const std::string& url, const std::string& content_type, const Headers& headers) override;

  // Does nothing.
  Status Close() { return Ok(); }

  // Inspection, for tests and diagnostics.
  const std::shared_ptr<platform::http::Client>& shared_client() const { return client_; }
  bool proxy_enabled() const { return proxy_enable_; }
  std::chrono::seconds dial_time() const { return dial_time_; }
  bool insecure() const { return ssl_insecure_; }

 private:
  Result<Response> Send(std::string method, const std::string& url, const std::string& content_type,
                        std::string body, const Headers& headers, const zv::Context& ctx);

  std::shared_ptr<platform::http::Client> client_;
  std::string user_name_;
  std::string pass_;
  bool proxy_enable_ = false;
  std::chrono::seconds dial_time_{0};
  bool ssl_insecure_ = false;
};

// A new, unbuilt builder.
std::shared_ptr<HTTPClientImpl> NewBuilder();

// Gives (enabled, proxy) for builders that ask for the proxy client.
using ProxyConfigFunc = std::function<std::pair<bool, models::ProxyConfig>()>;
// Sets (or, with an empty function, clears) the process-wide proxy source.
void SetProxyConfigFunc(ProxyConfigFunc fn);

// Closes the body of `response`; kept for callers that mirror the platform's
// other clients (bodies here are read whole, so nothing stays open).
inline void CloseQuietly(const Response*) {}

// Sleeps 2 s, then ends the process with exit status 1.
[[noreturn]] void WaitAndExit();

}  // namespace zv::accessclient::utils::xhttp
