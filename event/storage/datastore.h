// The subscription store: every subscription of the platform in the one
// platform configuration entry "event.subscriptions", each webhook secret
// encrypted with the master key before it is written and decrypted (once per
// revision of the entry) when it is read.
//
// Safe to share between threads. Writers do not lock each other: the access
// service refuses a write whose revision is not the next one, and the loser
// tries again on the newer value. Records handed out are never changed.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "accessclient/service/platform_config_service.h"
#include "commons/crypto/crypto.h"
#include "commons/log/logger.h"
#include "event/storage/entry.h"
#include "event/storage/subscription.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::event::storage {

// "subscription already exists"; callers test with Is().
extern const Error kConflictError;
// "subscription not found"; callers test with Is().
extern const Error kNotFoundError;

class Datastore {
 public:
  virtual ~Datastore() = default;
  // Every subscription in stored order, secrets in clear; empty when the
  // entry does not exist. Errors of the platform configuration service come
  // back unchanged.
  virtual Result<std::shared_ptr<const SubscriptionList>> GetAll(const zv::Context& ctx) = 0;
  // The first subscription of `key`, or nullopt when there is none.
  virtual Result<std::optional<SubscriptionPtr>> GetByKey(const zv::Context& ctx, const SubscriptionKey& key) = 0;
  // For each key in turn, every subscription of that key: the result follows
  // the keys' order, and a key asked twice gives its subscription twice.
  virtual Result<SubscriptionList> GetByKeys(const zv::Context& ctx, const std::vector<SubscriptionKey>& keys) = 0;
  // Appends the subscription; kConflictError when its key exists.
  virtual Status Insert(const zv::Context& ctx, Subscription subscription) = 0;
  // Removes every subscription of `key`; kNotFoundError when there is none.
  virtual Status Remove(const zv::Context& ctx, const SubscriptionKey& key) = 0;
  // Replaces the first subscription of the same key; kNotFoundError when
  // there is none.
  virtual Status Update(const zv::Context& ctx, Subscription subscription) = 0;
};

// Registers the entry's factory with `config` and returns the store.
std::shared_ptr<Datastore> NewAccessDatastore(std::shared_ptr<commons::log::Logger> logger,
                                              std::shared_ptr<accessclient::service::PlatformConfigService> config,
                                              commons::crypto::SecretKeyGetter master_key);

}  // namespace zv::event::storage
