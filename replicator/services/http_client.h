// The replicator's outgoing HTTP: a client whose answers arrive as streams,
// and the two process-wide clients, internal (the repository server and a
// target replicator's small calls; no proxy) and external (bulk uploads to
// a target replicator, through the proxy the repository server names).
//
// Every request opens its own connection and asks the server to close it;
// connecting may take 60 s; there is no overall time limit, since a
// transfer may stream for hours, but a call that stalls ends. HttpClient is
// safe to share between threads; a Response and its body belong to one
// caller.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>

#include "platform/core/result.h"
#include "platform/http/client/client.h"
#include "platform/io/io.h"

namespace zv::replicator::services {

inline constexpr std::string_view kUserAgent = "zorvik-replicator/1.0";

// An answer whose head has arrived; the body streams from the server as it
// is read. The caller closes the body (also done when it goes away).
struct Response {
  int status = 0;
  zv::platform::http::Header headers;
  std::unique_ptr<zv::platform::io::ReadCloser> body;
};

// Builds a request body afresh for each attempt; null for no body. A body
// goes out chunked unless the request declares its length.
using BodyFactory = std::function<zv::Result<std::unique_ptr<zv::platform::io::ReadCloser>>()>;

struct PreparedRequest {
  std::string method = "GET";
  std::string url;
  zv::platform::http::Header headers;
  BodyFactory body;
  // Limit of the whole call; none by default (a transfer may stream for hours).
  std::optional<std::chrono::milliseconds> timeout;
  // The body's exact length, sent as Content-Length; a body that ends
  // sooner fails the call.
  std::optional<std::uint64_t> body_length;
};

using Sleeper = std::function<void(std::chrono::milliseconds)>;

// Finished connections whose handles a client keeps for the next call; the
// others are closed at once, so a burst of transfers leaves no descriptors
// behind.
inline constexpr std::size_t kMaxIdleConnections = 16;
// A call may stream for hours, but one during which nothing moves for this
// long has lost its peer and fails: a target replicator's bulk upload ...
inline constexpr std::chrono::seconds kStallTimeout{60};
// ... and a call of the internal client, which may wait for a repository
// server that checks a large upload before it answers.
inline constexpr std::chrono::seconds kInternalStallTimeout{300};

struct TransportOptions {
  bool verify_certificate = true;
  std::size_t max_connections_per_host = 0;  // 0: no limit
  std::string proxy_url;                     // empty: no proxy at all
  std::size_t max_idle_connections = kMaxIdleConnections;
  std::chrono::seconds stall_timeout = kStallTimeout;
};

class HttpClient {
 public:
  explicit HttpClient(TransportOptions transport, Sleeper sleep = nullptr);

  // Builds the request (header names in canonical form, one value each)
  // and sends it as Do does. A URL that cannot make a request fails with
  // "can't create request: failed to create a new request: %v".
  // `timeout` limits each attempt as a whole.
  zv::Result<Response> DoRequest(std::string method, std::string url, BodyFactory body,
                                 const std::map<std::string, std::string>& headers, int retry,
                                 std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                                 std::optional<std::uint64_t> body_length = std::nullopt) const;
  // Adds the replicator's User-Agent and sends. With `retry` below 1, one
  // attempt whose answer, whatever its status, is returned. With n of 1 or
  // more, up to n attempts until one answers 2xx, waiting 100 ms after the
  // first failure and doubling up to 12.8 s; the last attempt's answer or
  // error is returned. Requests whose method is not idempotent are sent once
  // whatever `retry` says, as a failed attempt may have reached the server.
  zv::Result<Response> Do(PreparedRequest request, int retry) const;

  const zv::platform::http::ClientOptions& Options() const { return client_.Options(); }

 private:
  zv::Result<Response> Attempt(const PreparedRequest& request) const;

  zv::platform::http::Client client_;
  Sleeper sleep_;
};

// The client options of a transport as described above.
zv::platform::http::ClientOptions CreateHttpTransport(const TransportOptions& transport);

// Creates the internal client once (later calls do nothing).
void InitInternalClient(bool skip_verify, int connections_per_host);
// Creates the external client once; the proxy is used when `proxy_used`.
void InitExternalClient(bool verify_certificate, bool proxy_used, const std::string& proxy_url);
// The internal client, or an error before InitInternalClient.
zv::Result<std::shared_ptr<const HttpClient>> InternalClient();
// The external client, or an error before the registration with the
// repository server has created it.
zv::Result<std::shared_ptr<const HttpClient>> ExternalClient();

}  // namespace zv::replicator::services
