// Client: outbound HTTP over libcurl, one object per program and target.
//
// A Client holds its settings and a pool of connections; it is safe to share
// between threads. Calls block the calling thread (see AsyncClient for calls
// that do not). Redirects are followed only when a request asks for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/core/result.h"
#include "platform/http/header.h"

namespace zv::platform::http {

struct TlsClientOptions {
  // Trusted CAs in PEM (file or text); the system's store when both are empty.
  std::string ca_file;
  std::string ca_pem;
  // Verify the server's certificate and name. Switch off only for tests and
  // explicit operator choice.
  bool verify = true;
  // Trusted CAs in PEM for an https:// proxy; the system's store when empty.
  std::string proxy_ca_pem;
  // Client certificate and key in PEM (file or text), when the server asks.
  std::string cert_file;
  std::string key_file;
  std::string cert_pem;
  std::string key_pem;
};

// Which proxy a call goes through. Loopback targets (localhost, 127.0.0.0/8,
// ::1) never use a proxy.
struct ProxyOptions {
  enum class Mode { kNone, kExplicit, kEnvironment };
  Mode mode = Mode::kNone;
  // kExplicit: the proxy URL ("http://host:3128"), with optional credentials.
  std::string url;
  std::string username;
  std::string password;
  // kEnvironment: the values of HTTP_PROXY, HTTPS_PROXY and NO_PROXY.
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;

  static ProxyOptions None() { return {}; }
  static ProxyOptions Explicit(std::string url, std::string username = "", std::string password = "");
  // Reads HTTP_PROXY, HTTPS_PROXY and NO_PROXY (or their lower-case forms)
  // now; later changes of the environment are not seen.
  static ProxyOptions FromEnvironment();
};

// The proxy URL a call to `url` goes through, or "" to go directly.
std::string ChooseProxy(const ProxyOptions& proxy, std::string_view url);
// True for "localhost" and loopback address literals.
bool IsLoopbackHost(std::string_view host);

// A proxy for one call, applied exactly as given: loopback targets go
// through it too, and the environment is never read.
struct RequestProxy {
  std::string url;  // "http://host:3128"
  std::string username;
  std::string password;
};

struct ClientOptions {
  // Joined in front of request URLs that are not absolute.
  std::string base_url;
  std::chrono::milliseconds connect_timeout{10'000};
  // Whole-call limit; 0 means none (the context's deadline still applies).
  std::chrono::milliseconds timeout{60'000};
  // A call during which no byte moves, either way, for this long fails
  // (kind kDeadlineExceeded), however long it may run in all; 0 means none.
  std::chrono::seconds stall_timeout{0};
  TlsClientOptions tls;
  ProxyOptions proxy;
  bool keep_alive = true;
  // Connections (and so calls at once); 0 means no limit. Client counts
  // all its calls (it serves one target) and callers wait for a free one;
  // AsyncClient counts per host (or proxy) and per thread, and calls queue,
  // first come first, each still ending at its time limit.
  std::size_t max_connections_per_host = 0;
  // Idle connections kept per loop (AsyncClient) or client, with their
  // handles; the others are closed when their call ends. 0: libcurl's
  // default per loop, and every connection a Client opened stays kept.
  std::size_t max_idle_connections = 0;
  // Sent with every call unless the request sets the same name.
  Header default_headers;
  // Larger bodies fail the call unless a sink streams them.
  std::uint64_t max_response_bytes = 256ull << 20;
  // Fixed name resolutions, "host:port:address" (tests and pinned peers).
  std::vector<std::string> resolve;
};

struct ClientResponse;

// Supplies request body bytes: copies up to out.size() bytes, 0 at the end.
using BodySource = std::function<Result<std::size_t>(std::span<char> out)>;
// Receives response body bytes as they arrive; the head (status, headers) is
// filled in. An error ends the call with that error.
using BodySink = std::function<Status(const ClientResponse& head, std::string_view chunk)>;

struct ClientRequest {
  std::string method = "GET";
  // Absolute, or a path joined to the client's base URL.
  std::string url;
  Header headers;
  std::string body;
  // Sent instead of `body` when set: one text many requests send, held by
  // each of them rather than copied.
  std::shared_ptr<const std::string> shared_body;
  // Streams the body instead of `body`; without a length it goes chunked.
  BodySource body_source;
  std::optional<std::uint64_t> body_length;
  // Streams the response body instead of keeping it in ClientResponse::body.
  BodySink sink;
  // false: the answer's header fields are not read (ClientResponse::headers
  // stays empty, a sink's head has the status only), for callers that need
  // the status alone.
  bool keep_response_headers = true;
  std::optional<std::chrono::milliseconds> timeout;
  bool follow_redirects = false;
  // Replaces the client's proxy choice for this call.
  std::optional<RequestProxy> proxy;
};

struct ClientResponse {
  int status = 0;
  Header headers;
  std::string body;
  std::string url;  // where the answer came from (after redirects)
};

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Performs one call. Any answer, whatever its status, is a success; errors
  // are transport failures ("Get \"http://x\": ..."), the time-outs (kind
  // kDeadlineExceeded), the context's end and sink or source failures.
  Result<ClientResponse> Do(const zv::Context& ctx, ClientRequest request) const;
  Result<ClientResponse> Get(const zv::Context& ctx, std::string url, Header headers = {}) const;
  Result<ClientResponse> Post(const zv::Context& ctx, std::string url, std::string content_type, std::string body,
                              Header headers = {}) const;

  const ClientOptions& Options() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::platform::http
