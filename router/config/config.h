// The router's configuration: its keys and defaults, the computed
// service-registry URL, validation, the proxy variables and the holder that
// publishes whole records to the rest of the router and tells listeners of
// accepted updates.
//
// Values resolve, for a key K under "router": the environment
// (ZV_ + K upper-cased, dots as underscores), the configuration source, the
// computed value (only router.serviceRegistry.url); then the same for the
// shared key (K's first segment replaced by "shared"); then K's default and
// the shared key's default.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/sysconfig/sysconfig.h"
#include "platform/context/context.h"
#include "platform/core/result.h"
#include "router/utils/configmodel/config.h"

namespace zv::router::config {

using utils::configmodel::Config;

// Looks up a key's text value; nothing when unset.
using Lookup = std::function<std::optional<std::string>(std::string_view key)>;

// "ZV_" + key upper-cased with "." as "_".
std::string KeyToEnvVarName(std::string_view key);

// The defaults of every key (lists as comma-separated text, durations as
// Go duration text); `node_ip` is the default of shared.node.ip.
std::map<std::string, std::string, std::less<>> DefaultValues(const std::string& node_ip);

// The computed router.serviceRegistry.url: the local access service when
// required service types name "zvau", else shared.zorvikUrl + "/access"
// (one trailing "/" dropped); nothing when neither applies.
std::optional<std::string> ResolveServiceRegistryUrl(const zv::Context& ctx, const Lookup& lookup);

// The full resolution chain over `source` (the file layer) and `defaults`.
Lookup NewResolver(Lookup source, std::map<std::string, std::string, std::less<>> defaults);

// Fills a record from resolved values; fails naming the key that does not
// convert.
zv::Result<Config> UnmarshalConfig(const Lookup& lookup);

// The checks in order: node IP, node id, service-registry URL, then the
// entry-point ports (ValidateEntrypointPorts).
zv::Status Validate(const Config& config);

// The four entry-point ports lie in 1-65535 and differ from each other; the
// message names the key (and its environment variable when out of range).
zv::Status ValidateEntrypointPorts(const Config& config);

// `url` with any user information replaced by "*****".
std::string MaskUrlCredentials(std::string_view url);

// "key: value" lines of the record, URL credentials and secrets masked; for
// holders without a system configuration.
std::string PrintableEffectiveConfig(const Config& config);

// Sets HTTP_PROXY, HTTPS_PROXY and NO_PROXY (with localhost added) from the
// non-empty settings.
void UpdateEnvironmentProxyKeys(const zv::Context& ctx, const std::string& http_url, const std::string& https_url,
                                std::vector<std::string> ignored_hosts);

struct UpdateListener {
  std::string Name;
  std::function<zv::Status(const zv::Context&, Config)> OnUpdate;
};

class Holder;

// Reads the system configuration at `config_file_path` (a missing file is no
// error) with the router's defaults and computed service-registry URL, and
// watches the file every `poll` (zero: 2 s) for changes of the watched keys
// while `ctx` lasts. Fails on an unreadable or invalid file, a value that
// does not convert, or a failed validation.
zv::Result<std::shared_ptr<Holder>> LoadHolder(const zv::Context& ctx, const std::string& config_file_path,
                                               std::chrono::nanoseconds poll = {});

// Publishes the current record. Get may be called from any thread; an update
// replaces the record whole.
class Holder {
 public:
  Holder(Config initial, Lookup reload, zv::Context listener_ctx,
         std::shared_ptr<commons::sysconfig::Holder> system_config = nullptr);

  Config Get() const;
  // The system configuration the record was read from (keys, encryption,
  // the join key); null for holders built without one.
  const std::shared_ptr<commons::sysconfig::Holder>& SystemConfig() const { return system_config_; }
  void AddUpdateListener(UpdateListener listener);

  // Called after the watched file changed: reads and validates a new record;
  // on success publishes it and runs the listeners in order (a failing one
  // is logged and does not stop the others); on failure returns the error and
  // keeps the current record.
  zv::Status OnSourceChanged();

 private:
  friend zv::Result<std::shared_ptr<Holder>> LoadHolder(const zv::Context&, const std::string&,
                                                        std::chrono::nanoseconds);
  // The record and its listeners. The file's watcher reaches them through
  // this alone, which owns no handle of the system configuration: the last
  // handle then always goes on a thread of the holder's owner, which stops
  // and joins the watcher, never on the watcher's own.
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<commons::sysconfig::Holder> system_config_;
};

// The keys whose file values are taken over while the router runs.
const std::vector<std::string>& WatchedKeys();

// A lookup over the system configuration, which must outlive it: the key's
// text (lists joined with ",", encrypted values decrypted), nothing when no
// source sets it.
Lookup SystemConfigLookup(const commons::sysconfig::Holder& system_config);

// LoadHolder for start-up. Fatal ("Could not initialize configuration: %v")
// on any failure.
std::shared_ptr<Holder> NewHolder(const zv::Context& ctx, const std::string& config_file_path);

}  // namespace zv::router::config
