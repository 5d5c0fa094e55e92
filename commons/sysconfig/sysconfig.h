// The system configuration: `system.yaml` of the product home seen through
// dotted keys ("router.entrypoints.internalPort", "shared.node.id").
//
// For a key the holder asks, in order: the environment variable "ZV_" + the
// key in upper case with "_" for "." (ZV_SHARED_NODE_ID), the file, a value
// the program computes itself (WithCustomResolver); then the same three for
// the key with its first part replaced by "shared"; then the key's default,
// and last the default of that shared key. A null in the file ends the
// lookup with ConfigNilValueError; a file value that does not convert to its
// tagged type counts as not set.
//
// A Holder is safe to use from any number of threads; the file tree it reads
// is shared with its watcher and its FileHandler under a read-write lock.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/crypto/secret_key.h"
#include "commons/log/logger.h"
#include "commons/sysconfig/errors.h"
#include "commons/sysconfig/fields.h"
#include "commons/sysconfig/value.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::commons::sysconfig {

inline constexpr std::string_view kMasterKey = "shared.security.masterKey";
inline constexpr std::string_view kJoinKey = "shared.security.joinKey";
// Appended to a key to name the file that holds its value.
inline constexpr std::string_view kFileSuffix = "File";

// Read and write access to the parsed `system.yaml`.
class FileHandler {
 public:
  virtual ~FileHandler() = default;
  // Whether a file was loaded.
  virtual bool Exists() const = 0;
  // The value of `key` in the file's tree as it is now.
  virtual ConfigValue GetValue(std::string_view key) const = 0;
  // Writes the tree back to the file when its text would change, through an
  // atomic replacement that keeps the file's permission bits.
  virtual Status Save(const Context& ctx) = 0;
  // Sets `key` in the in-memory tree (creating the mappings on its way);
  // nothing reaches the disk until Save. Texts written into a new or null
  // node are double-quoted; an existing node keeps its style.
  virtual Status SetValue(std::string_view key, const Value& value) = 0;
};

// Called after the watcher has refreshed the watched keys.
using UpdateListenersFunc = std::function<Status()>;
// Tells whether a key is secret.
using KeyMatcherFunc = std::function<bool(std::string_view key)>;
// A program's own value for a key; nullopt (or a null value) when it has none.
using ResolverValueFunc = std::function<std::optional<Value>(std::string_view key)>;

struct FileWatchConfig {
  // Ends the watcher.
  Context context = Context::Background();
  // Keys to refresh after a change; an entry ending in "*" stands for every
  // key that begins with the text before it.
  std::vector<std::string> updatable_keys;
  // How often the file's modification time is read; zero means 2 seconds.
  std::chrono::nanoseconds polling_interval{0};
};

class Holder {
 public:
  virtual ~Holder() = default;

  // The handler of the loaded file; a handler that refuses everything
  // ("file does not exist") when there was no file.
  virtual std::shared_ptr<sysconfig::FileHandler> FileHandler() const = 0;
  // The join key's hexadecimal text from shared.security.joinKey, or from the
  // file named by shared.security.joinKeyFile (default
  // <var>/etc/security/join.key); decrypted when encrypted; trimmed.
  virtual Result<std::string> GetJoinKey() const = 0;
  // The master key, decoded from the hexadecimal text of
  // shared.security.masterKey or of its key file (trimmed); never decrypted.
  // A missing key file is a ConfigKeyNotFoundError for the key itself.
  virtual Result<crypto::SecretKeyPtr> GetMasterKey() const = 0;
  // The value's text form, not decrypted. ConfigKeyNotFoundError when no
  // source sets the key, ConfigNilValueError when it is null.
  virtual Result<std::string> GetRawString(std::string_view key) const = 0;
  // "http://localhost:" and the text of router.entrypoints.internalPort, or
  // "8046" when it cannot be read.
  virtual std::string GetRouterBaseUrl() const = 0;
  // GetRawString, decrypted when the text is an encrypted value. A secret
  // key whose value is encrypted but does not decrypt with the master key
  // (or no master key can be read) is an error naming the key.
  virtual Result<std::string> GetString(std::string_view key) const = 0;
  // GetString, or `def` on any error.
  virtual std::string GetStringOrDefault(std::string_view key, std::string_view def) const = 0;
  // One line per key, "key (source[: details]): value", sorted; secret
  // values and credentials inside URLs shown as "*****".
  virtual std::string PrintableEffectiveConfig() const = 0;
  // Fills a record from every resolved key (see fields.h); encrypted texts
  // are decrypted. The record may be partly filled on error.
  virtual Status Unmarshal(const Record& record) const = 0;
};

// The outcome of in-place encryption: per key, what happened.
struct EncryptReport {
  std::map<std::string, std::string> keys_result;
  // "key: outcome" lines in key order, without a final line feed.
  std::string String() const;
};

// Offered by the holder returned from Load (find it with
// std::dynamic_pointer_cast): encrypts every secret value still in clear.
class ConfigFileEncryptor {
 public:
  virtual ~ConfigFileEncryptor() = default;
  // Values in system.yaml change in memory (write them with Save of the
  // FileHandler); key files under the security folder are replaced at once.
  // Fails, changing nothing, only without a usable master key.
  virtual Result<EncryptReport> Encrypt() = 0;
};

// Offered by the holder returned from Load (find it with
// std::dynamic_pointer_cast): lets a part of the program follow changes of
// system.yaml after Load. Safe to call from any thread.
class ChangeNotifier {
 public:
  virtual ~ChangeNotifier() = default;
  // Runs `listener` after the listeners given to Load, on the watcher's
  // thread, after every change the watcher handles. Without a watcher it
  // never runs. The holder owns it: capture no owning handle of the holder.
  virtual void AddUpdateListener(UpdateListenersFunc listener) = 0;
  // Adds entries to the watcher's updatable keys (a key, or a prefix ending
  // in "*"); no effect without a watcher.
  virtual void AddUpdatableKeys(const std::vector<std::string>& entries) = 0;
};

struct LoadOpts {
  std::map<std::string, Value> default_values;
  std::string config_file_path;
  KeyMatcherFunc secret_key_matcher;
  std::shared_ptr<log::Logger> logger;
  std::optional<std::vector<std::string>> custom_known_keys;
  ResolverValueFunc custom_value_func;
  std::optional<FileWatchConfig> file_watch_config;
  std::vector<UpdateListenersFunc> update_listeners;
};
using LoadOpt = std::function<void(LoadOpts&)>;

// Merges `values` into the defaults (replacing the two key-file defaults too).
LoadOpt WithDefaultValues(std::map<std::string, Value> values);
LoadOpt WithLogger(std::shared_ptr<log::Logger> logger);
// Starts a watcher of the file. An empty key list is a programming error:
// the process aborts with "config file watch cannot be empty and must
// conatins updatable keys".
LoadOpt WithFileWatcher(FileWatchConfig config);
// Appends listeners; they run only when a watcher is started.
LoadOpt WithUpdateListeners(std::vector<UpdateListenersFunc> listeners);
// Adds the program's own values for `known_keys`, ranked after the
// environment and the file and before the shared fallback and the defaults.
LoadOpt WithCustomResolver(std::vector<std::string> known_keys, ResolverValueFunc value_func);

// Reads `path` (a missing file is no error) and builds the holder. Fails when
// an existing file cannot be read or is not valid YAML.
Result<std::shared_ptr<Holder>> Load(std::string path, std::vector<LoadOpt> opts = {});

// "ZV_" + the key in upper case with "_" for "." (ZV_SHARED_SECURITY_MASTERKEY).
std::string KeyToEnvVarName(std::string_view key);
// A key is secret when its last "." part ends in key, password, secret or
// token, in any case.
bool DefaultSecretKeyMatcher(std::string_view key);

}  // namespace zv::commons::sysconfig
