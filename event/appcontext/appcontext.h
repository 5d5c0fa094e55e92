// The event service's application context: the one object through which
// every part of the service reaches the shared objects (home, configuration,
// node identity, tracer, loggers and, once the start has made it, the access
// client), and the context on which its servers and background tasks run
// and which ends them when it is closed.
//
// Safe to share between threads; what the start makes later (access client,
// repository-server client, caches) is published under a lock.
#pragma once

#include <memory>
#include <mutex>

#include "accessclient/service/access_client.h"
#include "commons/log/factory.h"
#include "event/config/config.h"
#include "event/storage/datastore.h"
#include "event/utils/jsonschema/jsonschema.h"
#include "event/httpclient/depotrix/depotrix.h"
#include "event/utils/home/home.h"
#include "event/utils/nodeinfo/nodeinfo.h"
#include "event/utils/tracing/tracing.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::event::cache {
namespace proxy { class Cache; }
namespace baseurl { class Cache; }
namespace domain { class Cache; }
}  // namespace zv::event::cache

namespace zv::event::appcontext {

// The caches of what the repository server owns; null until made.
struct Caches {
  std::shared_ptr<cache::proxy::Cache> Proxy;
  std::shared_ptr<cache::baseurl::Cache> BaseUrl;
  std::shared_ptr<cache::domain::Cache> Domain;
};

class Context {
 public:
  Context(const zv::Context& parent, utils::home::AppHomePtr home, std::shared_ptr<config::Holder> config,
          utils::nodeinfo::HolderPtr node_info, std::shared_ptr<utils::tracing::Tracer> tracer,
          std::shared_ptr<commons::log::LoggerFactory> logger_factory);

  // The cancellable context itself (values of the start-up span included).
  const zv::Context& Inner() const { return inner_; }

  const utils::home::AppHomePtr& Home() const { return home_; }
  const std::shared_ptr<config::Holder>& Config() const { return config_; }
  const utils::nodeinfo::HolderPtr& NodeInfo() const { return node_info_; }
  const std::shared_ptr<utils::tracing::Tracer>& Tracer() const { return tracer_; }
  const std::shared_ptr<commons::log::LoggerFactory>& LoggerFactory() const { return logger_factory_; }

  // Null before the join.
  std::shared_ptr<accessclient::service::AccessClient> AccessClient() const;
  void SetAccessClient(std::shared_ptr<accessclient::service::AccessClient> client);

  // The subscription store and the request validator; null before the start
  // makes them.
  std::shared_ptr<storage::Datastore> Datastore() const;
  void SetDatastore(std::shared_ptr<storage::Datastore> store);
  std::shared_ptr<const utils::jsonschema::JsonValidator> JsonValidator() const;
  void SetJsonValidator(std::shared_ptr<const utils::jsonschema::JsonValidator> validator);
  // The repository-server client the caches use; null before the join.
  std::shared_ptr<httpclient::depotrix::DepotrixClient> DepotrixClient() const;
  void SetDepotrixClient(std::shared_ptr<httpclient::depotrix::DepotrixClient> client);

  // The three caches, made right after the repository-server client.
  Caches GetCaches() const;
  void SetCaches(Caches caches);

  // Cancels the context, then closes the tracer and the access client (when
  // set), going on past failures. Their texts come back as one error,
  // "Context close error(s): " and the texts joined by " | "; a tracer
  // failure is also logged through the root logger.
  Status Close();

 private:
  zv::Context inner_;
  zv::CancelFunc cancel_;
  utils::home::AppHomePtr home_;
  std::shared_ptr<config::Holder> config_;
  utils::nodeinfo::HolderPtr node_info_;
  std::shared_ptr<utils::tracing::Tracer> tracer_;
  std::shared_ptr<commons::log::LoggerFactory> logger_factory_;
  mutable std::mutex mu_;
  std::shared_ptr<accessclient::service::AccessClient> access_client_;  // guarded by mu_
  std::shared_ptr<storage::Datastore> datastore_;                       // guarded by mu_
  std::shared_ptr<const utils::jsonschema::JsonValidator> json_validator_;  // guarded by mu_
  std::shared_ptr<httpclient::depotrix::DepotrixClient> depotrix_client_;  // guarded by mu_
  Caches caches_;                                                        // guarded by mu_
};

using ContextPtr = std::shared_ptr<Context>;

inline ContextPtr Create(const zv::Context& parent, utils::home::AppHomePtr home,
                         std::shared_ptr<config::Holder> config, utils::nodeinfo::HolderPtr node_info,
                         std::shared_ptr<utils::tracing::Tracer> tracer,
                         std::shared_ptr<commons::log::LoggerFactory> logger_factory) {
  return std::make_shared<Context>(parent, std::move(home), std::move(config), std::move(node_info),
                                   std::move(tracer), std::move(logger_factory));
}

}  // namespace zv::event::appcontext
