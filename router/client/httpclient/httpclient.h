// The router's outgoing HTTP: a verifying client (system roots plus the
// router's trusted certificate files, reloadable) and a non-verifying one,
// both stamping the router's identity headers and a trace header, with a
// 15 s limit per exchange. Safe to share between threads; a reload swaps
// the verifying client while calls under way finish on the old one.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/http/client/client.h"
#include "router/utils/home/home.h"
#include "router/utils/nodeinfo/nodeinfo.h"

namespace zv::router::client::httpclient {

using platform::http::ClientRequest;
using platform::http::ClientResponse;

class Holder {
 public:
  virtual ~Holder() = default;
  virtual zv::Result<ClientResponse> Do(const zv::Context& ctx, ClientRequest request) const = 0;
  virtual zv::Result<ClientResponse> DoInsecure(const zv::Context& ctx, ClientRequest request) const = 0;
  virtual zv::Status LoadTrustedCAs(const zv::Context& ctx, const utils::home::AppHomePtr& home) = 0;
};

// Where the system's trusted roots are read from (a seam for tests).
struct HolderOptions {
  std::string system_ca_bundle = "/etc/ssl/certs/ca-certificates.crt";
  std::chrono::milliseconds timeout{15'000};
};

// Fails when the node identity or home is missing or the trusted CAs cannot
// be loaded.
zv::Result<std::shared_ptr<Holder>> NewHolder(const zv::Context& ctx, utils::nodeinfo::HolderPtr node_info,
                                              const utils::home::AppHomePtr& home, HolderOptions options = {});
// NewHolder for start-up: fatal on failure.
std::shared_ptr<Holder> MustCreateNewHolder(const zv::Context& ctx, utils::nodeinfo::HolderPtr node_info,
                                            const utils::home::AppHomePtr& home);

}  // namespace zv::router::client::httpclient
