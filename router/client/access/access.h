// The router's client of the access service after the join: the heartbeat
// of the node's services (one gRPC client stream per heartbeat, through the
// router's own internal entry point) and the platform topology (REST, with
// the admin token). A topology read refused with 401 starts a rejoin in the
// background; one rejoin runs at a time.
//
// Safe to use from several threads: the heartbeat and topology jobs call it
// at the same time, and a rejoin swaps the admin token while they read it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "api/access/serviceregistry/serviceregistry.h"
#include "platform/context/context.h"
#include "platform/core/result.h"
#include "router/client/access/join/join.h"
#include "router/client/httpclient/httpclient.h"
#include "router/utils/configmodel/config.h"

namespace zv::router::client::access {

using HeartbeatInfo = api::access::serviceregistry::HeartbeatInfo;
using ServiceInfo = api::access::serviceregistry::ServiceInfo;

struct Topology {
  std::vector<ServiceInfo> Services;
};

class Client {
 public:
  virtual ~Client() = default;
  // Drops the HTTP client holder; later topology reads fail at once.
  virtual void Close() = 0;
  virtual std::string GetTlsMinimalVersion() const = 0;
  virtual zv::Result<Topology> GetTopology(const zv::Context& ctx) = 0;
  // Delivers one heartbeat; `ctx` bounds the stream.
  virtual zv::Status SendHeartbeat(const zv::Context& ctx, const HeartbeatInfo& heartbeat) = 0;
  // The join answer's TLS flag, or ZV_ROUTER_TEST_TLS_ENABLED exactly "true".
  virtual bool TlsEnabled() const = 0;
};

struct ClientOptions {
  // Wait between two failed dials of the internal entry point.
  std::chrono::nanoseconds dial_retry_wait = std::chrono::seconds(1);
};

// Builds the client from the configuration record and the join answer.
std::shared_ptr<Client> NewClient(const utils::configmodel::Config& config, const join::Response& joined,
                                  std::shared_ptr<join::Executor> executor,
                                  std::shared_ptr<httpclient::Holder> http, ClientOptions options = {});

// "401 Unauthorized": the status code and its reason phrase.
std::string StatusText(int status);

}  // namespace zv::router::client::access
