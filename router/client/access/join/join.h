// The router's join to the access service: a fresh RSA key pair, a ping
// retried until the service answers, an optional connectivity test on the
// external port, and the join request proper (a token signed with the join
// key) whose answer, signed with the same key, carries the admin token and
// the TLS material. Rejoin repeats the join request alone.
//
// An Executor is built once; Execute runs once at start-up, after which
// Rejoin may be called from any thread (one at a time: the caller keeps
// rejoins from overlapping).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/context/context.h"
#include "platform/core/result.h"
#include "router/utils/home/home.h"
#include "router/utils/nodeinfo/nodeinfo.h"
#include "router/client/httpclient/httpclient.h"
#include "router/utils/configmodel/config.h"

namespace zv::router::client::access::join {

struct ResponseTls {
  bool Enabled = false;
  std::string TlsMinimalVersion;
  std::string RootCA;            // DER
  std::string ServerPrivateKey;  // PKCS #1 DER of the router's own key
  std::string ServerCert;        // DER
};

struct Response {
  std::string AdminToken;
  ResponseTls Tls;
};

class Executor {
 public:
  virtual ~Executor() = default;
  // The full join. Errors: the join key getter's, the listen error of the
  // connectivity test, "Cluster join: Service registry ping failed; %s",
  // "Cluster join: Failed joining the cluster; Error: %s".
  virtual zv::Result<Response> Execute(const zv::Context& ctx) = 0;
  // The join request alone, with the key pair and join key of Execute.
  virtual zv::Result<Response> Rejoin(const zv::Context& ctx) = 0;
};

using JoinKeyGetter = std::function<zv::Result<std::string>()>;

// Knobs for tests; the defaults are the production values.
struct ExecutorOptions {
  std::chrono::nanoseconds ping_retry_wait = std::chrono::seconds(1);
  std::chrono::nanoseconds join_retry_wait = std::chrono::seconds(3);
  // Seconds since the Unix epoch.
  std::function<std::int64_t()> clock;
  // Lifetime written into the join token's "exp".
  std::chrono::seconds token_lifetime{180};
  // RSA modulus size of the generated key pair.
  int rsa_bits = 2048;
};

std::shared_ptr<Executor> NewExecutor(const utils::configmodel::Config& config, JoinKeyGetter get_join_key,
                                      utils::nodeinfo::HolderPtr node_info,
                                      std::shared_ptr<httpclient::Holder> http, ExecutorOptions options = {});

// One entry of the access service's error body.
struct AccessError {
  std::string Code;
  std::string Message;
  std::string Detail;
};

// The access service's error answer; attached to the error as its detail.
class AccessErrorResponse final : public zv::ErrorDetail {
 public:
  AccessErrorResponse(std::vector<AccessError> errors, int status) : errors_(std::move(errors)), status_(status) {}
  const std::vector<AccessError>& Errors() const { return errors_; }
  int StatusCode() const { return status_; }
  std::string Text() const;

 private:
  std::vector<AccessError> errors_;
  int status_;
};

// The error of a non-200 answer of the ping or the join.
zv::Error ErrorFromBody(const zv::Context& ctx, int status, std::string_view body);

// "%s://%s:%d/router/api/v1/system/ping".
std::string CheckUrl(bool tls, std::string_view ip, std::int64_t port);

// Checks the join answer token against the join key at `now` (seconds):
// HS256 only, "iat" from 35 s before to 5 s after now, signature. Returns
// the claims; errors read "Failed parsing join response: %v".
zv::Result<nlohmann::ordered_json> CheckAnswer(const zv::Context& ctx, std::string_view token,
                                               std::string_view join_key_hex, std::int64_t now);

// Writes the root certificate, the server certificate and the server key of
// a join answer as PEM files of `home`, each replaced atomically. The key
// file is always 0600; certificates keep an existing file's mode and are
// made 0744 (less the creation mask) otherwise. Errors carry the fatal
// message of the failing file ("Failed writing root CA: %v", ...).
zv::Status WriteTlsFiles(const zv::Context& ctx, const utils::home::AppHome& home, const ResponseTls& tls);

}  // namespace zv::router::client::access::join
