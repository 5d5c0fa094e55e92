// The application context: the cancellable context of the router's life and
// the shared objects its components reach through it. Copies share the same
// objects and the same cancellation.
#pragma once

#include <memory>
#include <utility>

#include "platform/context/context.h"
#include "router/server/appcontext/services.h"
#include "router/utils/home/home.h"
#include "router/utils/nodeinfo/nodeinfo.h"
#include "router/client/access/access.h"
#include "router/client/httpclient/httpclient.h"
#include "router/config/config.h"

namespace zv::router::server::appcontext {

class Context {
 public:
  Context(zv::Context inner, utils::home::AppHomePtr home, std::shared_ptr<config::Holder> config,
          utils::nodeinfo::HolderPtr node_info, std::shared_ptr<ServicesHolder> services,
          std::shared_ptr<client::httpclient::Holder> http = nullptr,
          std::shared_ptr<client::access::Client> access = nullptr)
      : inner_(std::move(inner)), home_(std::move(home)), config_(std::move(config)),
        node_info_(std::move(node_info)), services_(std::move(services)), http_(std::move(http)),
        access_(std::move(access)) {}

  const std::shared_ptr<config::Holder>& Config() const { return config_; }
  bool Done() const { return inner_.Done(); }
  std::optional<zv::Error> Err() const { return inner_.Err(); }
  const utils::home::AppHomePtr& Home() const { return home_; }
  const utils::nodeinfo::HolderPtr& NodeInfo() const { return node_info_; }
  const std::shared_ptr<ServicesHolder>& Services() const { return services_; }
  const std::shared_ptr<client::httpclient::Holder>& HttpClientHolder() const { return http_; }
  // The router's client of the access service (heartbeats, topology, TLS
  // state of the join), for the routing core to wire its jobs to.
  const std::shared_ptr<client::access::Client>& AccessClient() const { return access_; }
  // The plain context, for calls that take one (deadline, values, cancellation).
  const zv::Context& Inner() const { return inner_; }

 private:
  zv::Context inner_;
  utils::home::AppHomePtr home_;
  std::shared_ptr<config::Holder> config_;
  utils::nodeinfo::HolderPtr node_info_;
  std::shared_ptr<ServicesHolder> services_;
  std::shared_ptr<client::httpclient::Holder> http_;
  std::shared_ptr<client::access::Client> access_;
};

// Derives the cancellable child of `ctx` and stores the shared objects.
inline std::pair<Context, zv::CancelFunc> Create(const zv::Context& ctx, utils::home::AppHomePtr home,
                                                 std::shared_ptr<config::Holder> config,
                                                 utils::nodeinfo::HolderPtr node_info,
                                                 std::shared_ptr<ServicesHolder> services,
                                                 std::shared_ptr<client::httpclient::Holder> http = nullptr,
                                                 std::shared_ptr<client::access::Client> access = nullptr) {
  auto [inner, cancel] = zv::WithCancel(ctx);
  return {Context(inner, std::move(home), std::move(config), std::move(node_info), std::move(services),
                  std::move(http), std::move(access)),
          cancel};
}

}  // namespace zv::router::server::appcontext
