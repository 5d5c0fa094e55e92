// The platform configuration entry "event.subscriptions": its JSON form and
// the value the platform configuration service holds it in.
//
// A value shares one immutable snapshot of the list with all its copies (the
// service hands each reader a copy), and the snapshot decrypts its secrets
// once, for every reader of that revision. Safe to share between threads.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "accessclient/platform_config_cache/config_value.h"
#include "commons/crypto/crypto.h"
#include "event/storage/subscription.h"
#include "platform/core/result.h"

namespace zv::event::storage {

inline constexpr std::string_view kSubscriptionsConfigKey = "event.subscriptions";
inline constexpr std::string_view kSchemaVersion = "1";
// JSON nested deeper is refused: parsers and writers recurse.
inline constexpr std::size_t kMaxJsonDepth = 10000;

// Detail of the error for a stored record of another version:
// "unexpected schema version: %s (instead of %s)".
class BadVersionError : public ErrorDetail {
 public:
  BadVersionError(std::string actual, std::string expected)
      : Actual(std::move(actual)), Expected(std::move(expected)) {}
  std::string Actual, Expected;
};

// The list with its records decrypted and indexed by key.
struct DecryptedList {
  SubscriptionList List;
  std::unordered_map<SubscriptionKey, std::vector<std::size_t>> Index;  // positions in List
};

class SubscriptionsSnapshot {
 public:
  explicit SubscriptionsSnapshot(SubscriptionList stored) : stored_(std::move(stored)) {}
  // The records as stored (secrets encrypted; clear text only where a write
  // of this process put it).
  const SubscriptionList& Stored() const { return stored_; }
  // The records with every secret in clear, made on the first call that
  // succeeds and shared afterwards. A decryption failure is returned and
  // tried again by the next call.
  Result<std::shared_ptr<const DecryptedList>> Decrypted(const commons::crypto::SecretKeyGetter& master_key) const;

 private:
  SubscriptionList stored_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<const DecryptedList> decrypted_;  // guarded by mu_
};

class SubscriptionsValue final : public accessclient::platform_config_cache::ConfigValue {
 public:
  SubscriptionsValue() : snapshot_(std::make_shared<SubscriptionsSnapshot>(SubscriptionList{})) {}
  explicit SubscriptionsValue(SubscriptionList list)
      : snapshot_(std::make_shared<SubscriptionsSnapshot>(std::move(list))) {}

  // Reads the entry's array (keys in any order). Fails on malformed JSON,
  // nesting beyond kMaxJsonDepth, a member of the wrong type, a "version"
  // other than "1" (BadVersionError) or a handler that is no webhook
  // ("invalid handler").
  Status FromJson(const std::string& text) override;
  // The array, keys in the entry's order; clear-text secrets are left out.
  Result<std::string> ToJson() const override;
  std::shared_ptr<ConfigValue> Clone() const override { return std::make_shared<SubscriptionsValue>(*this); }
  std::string TypeName() const override { return "[]storage.Subscription"; }

  const std::shared_ptr<const SubscriptionsSnapshot>& Snapshot() const { return snapshot_; }

 private:
  std::shared_ptr<const SubscriptionsSnapshot> snapshot_;
};

}  // namespace zv::event::storage
