// The subscriptions feature: administrators list, create, read, replace and
// delete webhook subscriptions under /api/v1/subscriptions, and test one by
// delivering a sample event of each of its event types to its webhook.
// Bodies are checked against the embedded schemas; a subscription that is or
// becomes enabled (and every tested one) is validated by the repository
// server; the store keeps them.
//
// No answer and no log line shows a webhook secret: answers carry "*****"
// for a secret that is set. A body may hand that mask back (a read, edit and
// write round trip): it then keeps the secret stored for the handler at the
// same position with the same URL, and is refused when there is none, so the
// mask itself is never stored or sent as a secret.
//
// The routes keep no state between requests; concurrent writes are ordered
// by the store.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commons/log/logger.h"
#include "event/appcontext/appcontext.h"
#include "event/auth/auth.h"
#include "event/cache/baseurl/baseurl.h"
#include "event/cache/domain/domain.h"
#include "event/cache/proxy/proxy.h"
#include "event/features/handlers/base/handler_base.h"
#include "event/features/subscriptions/model/model.h"
#include "event/httpclient/depotrix/depotrix.h"
#include "event/storage/datastore.h"
#include "event/utils/jsonschema/jsonschema.h"
#include "event/utils/routes/routes.h"
#include "platform/core/result.h"
#include "platform/http/server/router.h"

namespace zv::event::features::subscriptions {

// Something the REST server closes at stop.
using Closer = std::function<Status()>;

// The service's errors; each decides the answer.
// 400 "Validation Error" with the details; the error's text is the details
// joined with ", ".
struct validationError final : ErrorDetail {
  std::vector<std::string> details;
};
// 404 with the error's text.
struct SubscriptionNotFoundError final : ErrorDetail {};
// 409 with the error's text.
struct SubscriptionAlreadyExistsError final : ErrorDetail {};

// The largest request body read.
inline constexpr std::size_t kMaxBody = 1 << 20;

// What the service works with.
struct Dependencies {
  std::shared_ptr<storage::Datastore> store;
  std::shared_ptr<httpclient::depotrix::DepotrixClient> depotrix;
  handlers::HandlerFactoryFunction handler_factory;
  std::shared_ptr<cache::domain::Cache> domain_cache;
  std::shared_ptr<commons::log::Logger> logger;
};

class service {
 public:
  explicit service(Dependencies deps) : deps_(std::move(deps)) {}

  // Every subscription in store order, secrets masked.
  Result<std::vector<model::subscription>> List(const zv::Context& ctx) const;
  Status Create(const zv::Context& ctx, const model::subscription& s) const;
  Result<model::subscription> Get(const zv::Context& ctx, const storage::SubscriptionKey& key) const;
  // `s` takes `key`.
  Status Replace(const zv::Context& ctx, const storage::SubscriptionKey& key, model::subscription s) const;
  Status Delete(const zv::Context& ctx, const storage::SubscriptionKey& key) const;
  // Sends a sample of each event type to the one handler of `s`; stores
  // nothing.
  Result<std::vector<model::testReport>> Test(const zv::Context& ctx, const model::subscription& s) const;

 private:
  Status validateSubscriptionWithServer(const zv::Context& ctx, const model::subscription& s) const;
  // Puts the stored secret in place of each "*****" of `record`; `stored` is
  // the record kept under the same key (null when there is none).
  Status keepMaskedSecrets(storage::Subscription& record, const storage::Subscription* stored) const;
  // keepMaskedSecrets against what the store holds now, read only when a
  // handler carries the mask; `missing_is_not_found` makes an unknown key a
  // SubscriptionNotFoundError.
  Status resolveMaskedSecrets(const zv::Context& ctx, storage::Subscription& record, bool missing_is_not_found) const;
  Result<handlers::TestEvent> buildTestEvent(const model::subscription& s) const;

  Dependencies deps_;
};

// The REST form of a subscription as answers show it: secrets that are set
// become "*****".
model::subscription Masked(model::subscription s);

// Mounts "/subscriptions" on `group` (AuthRequired on the group,
// AdminRequired on each route). A subscription validator that cannot be
// built is logged at panic level, which ends the start.
Closer SetUpRoutesV1With(utils::routes::RouteGroup group, const std::shared_ptr<auth::AuthenticationService>& auth,
                         Dependencies deps, std::shared_ptr<const utils::jsonschema::JsonValidator> validator);

// As above over the application context: the logger "subscriptions", a
// repository-server client of its own, the context's store, and a webhook
// handler factory over the proxy and base-URL caches. The closer does
// nothing.
Closer SetUpRoutesV1(utils::routes::RouteGroup group, const appcontext::ContextPtr& ctx,
                     const std::shared_ptr<auth::AuthenticationService>& auth,
                     std::shared_ptr<cache::proxy::Cache> proxy_cache, std::shared_ptr<cache::domain::Cache> domain_cache,
                     std::shared_ptr<cache::baseurl::Cache> base_url_cache,
                     std::shared_ptr<const utils::jsonschema::JsonValidator> validator);

}  // namespace zv::event::features::subscriptions
