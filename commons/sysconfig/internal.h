// Private to the sysconfig library: the value sources and the holder.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "commons/crypto/crypto.h"
#include "commons/sysconfig/sysconfig.h"
#include "commons/utils/osutil/osutil.h"
#include "platform/yamldoc/document.h"

namespace zv::commons::sysconfig::internal {

// One source of values.
class ValueResolver {
 public:
  virtual ~ValueResolver() = default;
  // The keys the source knows, in any order.
  virtual std::vector<std::string> AllKeys() const = 0;
  // The value of `key`; source "None" when the source has none.
  virtual ConfigValue GetValue(std::string_view key) const = 0;
  virtual ConfigSource Source() const = 0;
};

// ZV_ variables, read from the process environment at every call.
class EnvironmentVariableResolver final : public ValueResolver {
 public:
  std::vector<std::string> AllKeys() const override;
  ConfigValue GetValue(std::string_view key) const override;
  ConfigSource Source() const override { return std::string(kSourceEnvironment); }
};

class DefaultValueResolver final : public ValueResolver {
 public:
  explicit DefaultValueResolver(const std::map<std::string, Value>& values) : values_(values.begin(), values.end()) {}
  std::vector<std::string> AllKeys() const override;
  ConfigValue GetValue(std::string_view key) const override;
  ConfigSource Source() const override { return std::string(kSourceDefault); }

 private:
  std::map<std::string, Value, std::less<>> values_;
};

class CustomResolver final : public ValueResolver {
 public:
  CustomResolver(std::vector<std::string> known_keys, ResolverValueFunc fn)
      : known_keys_(std::move(known_keys)), fn_(std::move(fn)) {}
  std::vector<std::string> AllKeys() const override { return known_keys_; }
  ConfigValue GetValue(std::string_view key) const override;
  ConfigSource Source() const override { return std::string(kSourceCustom); }

 private:
  std::vector<std::string> known_keys_;
  ResolverValueFunc fn_;
};

// The parsed system.yaml: a source of values and the FileHandler.
class ConfigFileResolver final : public ValueResolver, public FileHandler {
 public:
  ConfigFileResolver(std::string path, std::shared_ptr<log::Logger> logger);

  // Reads and parses the file; a document without content becomes an empty
  // mapping.
  Status ReadFile();

  std::vector<std::string> AllKeys() const override;
  ConfigValue GetValue(std::string_view key) const override;
  ConfigSource Source() const override { return std::string(kSourceFile); }

  bool Exists() const override { return true; }
  Status Save(const Context& ctx) override;
  Status SetValue(std::string_view key, const Value& value) override;

  // Makes `key` in this tree what it is in `newer`: its node copied over, or
  // the entry removed when `newer` lacks it. Returns whether `newer` has it.
  bool RefreshFrom(std::string_view key, const ConfigFileResolver& newer);

 private:
  std::string path_;
  std::shared_ptr<log::Logger> logger_;
  mutable std::shared_mutex mu_;
  platform::yamldoc::Document doc_;
};

// Stands in for the file when there is none.
class NoopFileHandler final : public FileHandler {
 public:
  bool Exists() const override { return false; }
  ConfigValue GetValue(std::string_view key) const override;
  Status Save(const Context& ctx) override;
  Status SetValue(std::string_view key, const Value& value) override;
};

// What tells one version of a file from another: any difference counts, so
// an older file moved over it, a copy keeping its time, or a clock stepped
// back are changes too.
struct FileStamp {
  long long mtime_sec = 0;
  long mtime_nsec = 0;
  long long size = 0;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of `path`; nullopt when it cannot be read (logged at error level
// unless the file is missing).
std::optional<FileStamp> StampOf(const std::string& path, log::Logger& logger);

// Ends a watcher task: set by the holder's destructor or the watch context.
struct WatchStop {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  void Signal() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
  }
};

class ConfigHolder final : public Holder,
                           public ConfigFileEncryptor,
                           public ChangeNotifier,
                           public std::enable_shared_from_this<ConfigHolder> {
 public:
  ConfigHolder(std::shared_ptr<log::Logger> logger, KeyMatcherFunc is_secret);
  ~ConfigHolder() override;

  std::shared_ptr<sysconfig::FileHandler> FileHandler() const override { return file_handler; }
  Result<std::string> GetJoinKey() const override;
  Result<crypto::SecretKeyPtr> GetMasterKey() const override;
  Result<std::string> GetRawString(std::string_view key) const override;
  std::string GetRouterBaseUrl() const override;
  Result<std::string> GetString(std::string_view key) const override;
  std::string GetStringOrDefault(std::string_view key, std::string_view def) const override;
  std::string PrintableEffectiveConfig() const override;
  Status Unmarshal(const Record& record) const override;

  Result<EncryptReport> Encrypt() override;

  void AddUpdateListener(UpdateListenersFunc listener) override;
  void AddUpdatableKeys(const std::vector<std::string>& entries) override;

  // Set up by Load.
  std::vector<std::shared_ptr<ValueResolver>> resolvers;
  std::shared_ptr<sysconfig::FileHandler> file_handler;
  std::shared_ptr<ConfigFileResolver> file_resolver;  // null without a file

  // Starts the watcher task; it ends with the watch context or the holder.
  // `initial` is the file's stamp from before it was read.
  void StartWatcher(const LoadOpts& opts, std::optional<FileStamp> initial);
  // Signals the watcher and waits for it; not to be called on the watcher's
  // own thread (see OnWatcherThread).
  void StopWatcher();
  // Whether the caller runs on the watcher's thread (a listener).
  bool OnWatcherThread() const { return watcher_.get_id() == std::this_thread::get_id(); }

  // Every key of every source, deduplicated without regard to case, sorted.
  std::vector<std::string> AllKeys() const;
  // The answer for `key` through the whole precedence.
  Result<ConfigValue> ResolveValue(std::string_view key) const;
  ResolveReport ResolveAll() const;
  // A key file's name resolved against the product var directory.
  Result<std::string> ResolveFilePath(std::string_view key, std::string_view file) const;
  // `text` decrypted with `master` when it is an encrypted value (see GetString).
  Result<std::string> DecryptIfNeeded(std::string_view key, const std::string& text,
                                      const Result<crypto::SecretKeyPtr>& master) const;
  bool IsSecretKey(std::string_view key) const { return is_secret_(key); }

  // Replaces ::rename when key files are rewritten (a seam for tests).
  void SetRenameFunc(utils::osutil::AtomicWriteFileHelper::RenameFunc rename) { rename_ = std::move(rename); }

 private:
  std::optional<ConfigValue> ResolveNonDefault(std::string_view key) const;
  Result<std::string> GetStringFromPropertyOrFile(std::string_view key) const;
  void HandleChange(const FileWatchConfig& config, const std::string& path);
  std::string EncryptKeyFile(const std::string& key, const crypto::SecretKey& master,
                             const crypto::EncryptFunc& encrypt);

  std::shared_ptr<log::Logger> logger_;
  KeyMatcherFunc is_secret_;
  std::mutex watch_mu_;
  std::vector<UpdateListenersFunc> listeners_;  // guarded by watch_mu_
  std::vector<std::string> added_keys_;         // guarded by watch_mu_: beyond the watch config's
  std::thread watcher_;
  std::shared_ptr<WatchStop> watch_stop_;
  utils::osutil::AtomicWriteFileHelper::RenameFunc rename_;
};

// Whether `text` is in one of the encrypted forms, whatever its key.
bool LooksEncrypted(std::string_view text);
// The product's security folder, "<var>/etc/security".
Result<std::string> SecurityDir();

}  // namespace zv::commons::sysconfig::internal
