#include "event/storage/datastore.h"

#include "platform/format/format.h"

namespace zv::event::storage {

const Error kConflictError("subscription already exists", ErrorKind::kAlreadyExists);
const Error kNotFoundError("subscription not found", ErrorKind::kNotFound);

namespace {

using accessclient::service::ConfigValue;

const std::string kKey(kSubscriptionsConfigKey);

// The list inside an entry's value; null when the entry is empty.
Result<std::shared_ptr<const SubscriptionsSnapshot>> SnapshotOf(const std::shared_ptr<ConfigValue>& value) {
  if (!value) return std::shared_ptr<const SubscriptionsSnapshot>();
  auto* list = dynamic_cast<SubscriptionsValue*>(value.get());
  if (list == nullptr) return Fail(zv::Errorf("cannot cast cached data to subscriptions : %s", value->TypeName()));
  return list->Snapshot();
}

std::shared_ptr<ConfigValue> ValueOf(SubscriptionList list) {
  return std::make_shared<SubscriptionsValue>(std::move(list));
}

class accessDatastore final : public Datastore {
 public:
  accessDatastore(std::shared_ptr<commons::log::Logger> logger,
                  std::shared_ptr<accessclient::service::PlatformConfigService> config,
                  commons::crypto::SecretKeyGetter master_key)
      : logger_(std::move(logger)), config_(std::move(config)), master_key_(std::move(master_key)) {}

  Result<std::shared_ptr<const SubscriptionList>> GetAll(const zv::Context& ctx) override {
    auto all = decrypted(ctx);
    if (!all) return Fail(all.error());
    return std::shared_ptr<const SubscriptionList>(*all, &(*all)->List);
  }

  Result<std::optional<SubscriptionPtr>> GetByKey(const zv::Context& ctx, const SubscriptionKey& key) override {
    auto all = decrypted(ctx);
    if (!all) return Fail(all.error());
    auto it = (*all)->Index.find(key);
    if (it == (*all)->Index.end()) return std::optional<SubscriptionPtr>();
    return std::optional<SubscriptionPtr>((*all)->List[it->second.front()]);
  }

  Result<SubscriptionList> GetByKeys(const zv::Context& ctx, const std::vector<SubscriptionKey>& keys) override {
    auto all = decrypted(ctx);
    if (!all) return Fail(all.error());
    SubscriptionList out;
    for (const auto& key : keys) {
      auto it = (*all)->Index.find(key);
      if (it == (*all)->Index.end()) continue;
      for (const auto pos : it->second) out.push_back((*all)->List[pos]);
    }
    return out;
  }

  Status Insert(const zv::Context& ctx, Subscription subscription) override {
    if (auto st = ensureWebhookSecretEncrypted(subscription); !st) return st;
    auto added = std::make_shared<const Subscription>(std::move(subscription));
    return config_->AtomicUpdate(ctx, kKey, [added](std::shared_ptr<ConfigValue> current) -> Result<std::shared_ptr<ConfigValue>> {
      auto snap = SnapshotOf(current);
      if (!snap) return Fail(snap.error());
      SubscriptionList list;
      if (*snap) list = (*snap)->Stored();
      for (const auto& s : list) {
        if (s->Key == added->Key) return Fail(kConflictError);
      }
      list.push_back(added);
      return ValueOf(std::move(list));
    });
  }

  Status Remove(const zv::Context& ctx, const SubscriptionKey& key) override {
    auto found = GetByKey(ctx, key);
    if (!found) return Fail(found.error());
    if (!*found) return Fail(kNotFoundError);
    return config_->AtomicUpdate(ctx, kKey, [key](std::shared_ptr<ConfigValue> current) -> Result<std::shared_ptr<ConfigValue>> {
      auto snap = SnapshotOf(current);
      if (!snap) return Fail(snap.error());
      if (!*snap) return Fail(kNotFoundError);
      SubscriptionList list;
      for (const auto& s : (*snap)->Stored()) {
        if (s->Key != key) list.push_back(s);
      }
      if (list.size() == (*snap)->Stored().size()) return Fail(kNotFoundError);
      return ValueOf(std::move(list));
    });
  }

  Status Update(const zv::Context& ctx, Subscription subscription) override {
    if (auto st = ensureWebhookSecretEncrypted(subscription); !st) return st;
    auto changed = std::make_shared<const Subscription>(std::move(subscription));
    return config_->AtomicUpdate(ctx, kKey, [changed](std::shared_ptr<ConfigValue> current) -> Result<std::shared_ptr<ConfigValue>> {
      auto snap = SnapshotOf(current);
      if (!snap) return Fail(snap.error());
      if (!*snap) return Fail(kNotFoundError);
      SubscriptionList list = (*snap)->Stored();
      for (auto& s : list) {
        if (s->Key == changed->Key) {
          s = changed;
          return ValueOf(std::move(list));
        }
      }
      return Fail(kNotFoundError);
    });
  }

 private:
  Result<std::shared_ptr<const DecryptedList>> decrypted(const zv::Context& ctx) {
    auto entity = config_->GetConfig(ctx, kKey);
    if (!entity) return Fail(entity.error());
    auto snap = SnapshotOf(entity->Data);
    if (!snap) return Fail(snap.error());
    if (!*snap) return std::make_shared<const DecryptedList>();
    return (*snap)->Decrypted(master_key_);
  }

  // Puts the encrypted form of every clear-text secret into Secret; a handler
  // without one keeps the Secret it came with.
  Status ensureWebhookSecretEncrypted(Subscription& s) const {
    for (auto& h : s.Handlers) {
      if (h.ClearTextSecret.empty()) continue;
      auto secret = commons::crypto::EncryptWithSecretKey(h.ClearTextSecret, master_key_);
      if (!secret) {
        return Fail(zv::Errorf("failed encrypting secret key for subscription '%s': %v", s.Key, secret.error()));
      }
      h.Secret = std::move(*secret);
    }
    return Ok();
  }

  std::shared_ptr<commons::log::Logger> logger_;
  std::shared_ptr<accessclient::service::PlatformConfigService> config_;
  commons::crypto::SecretKeyGetter master_key_;
};

}  // namespace

std::shared_ptr<Datastore> NewAccessDatastore(std::shared_ptr<commons::log::Logger> logger,
                                              std::shared_ptr<accessclient::service::PlatformConfigService> config,
                                              commons::crypto::SecretKeyGetter master_key) {
  config->AddFactory(kKey, [] { return std::make_shared<SubscriptionsValue>(); });
  return std::make_shared<accessDatastore>(std::move(logger), std::move(config), std::move(master_key));
}

}  // namespace zv::event::storage
