// Load and its options: the sources of a new holder, its file and its watcher.
#include <cstdlib>
#include <iostream>

#include "commons/log/default_logger.h"
#include "commons/sysconfig/internal.h"
#include "commons/utils/osutil/osutil.h"
#include "platform/context/tasks.h"

namespace zv::commons::sysconfig {

LoadOpt WithDefaultValues(std::map<std::string, Value> values) {
  return [values = std::move(values)](LoadOpts& o) {
    for (const auto& [k, v] : values) o.default_values[k] = v;
  };
}

LoadOpt WithLogger(std::shared_ptr<log::Logger> logger) {
  return [logger = std::move(logger)](LoadOpts& o) { o.logger = logger; };
}

LoadOpt WithFileWatcher(FileWatchConfig config) {
  if (config.updatable_keys.empty()) {
    std::cerr << "config file watch cannot be empty and must conatins updatable keys" << std::endl;
    std::abort();
  }
  if (config.polling_interval == std::chrono::nanoseconds::zero()) config.polling_interval = std::chrono::seconds(2);
  return [config = std::move(config)](LoadOpts& o) { o.file_watch_config = config; };
}

LoadOpt WithUpdateListeners(std::vector<UpdateListenersFunc> listeners) {
  return [listeners = std::move(listeners)](LoadOpts& o) {
    o.update_listeners.insert(o.update_listeners.end(), listeners.begin(), listeners.end());
  };
}

LoadOpt WithCustomResolver(std::vector<std::string> known_keys, ResolverValueFunc value_func) {
  return [known_keys = std::move(known_keys), value_func = std::move(value_func)](LoadOpts& o) {
    o.custom_known_keys = known_keys;
    o.custom_value_func = value_func;
  };
}

Result<std::shared_ptr<Holder>> Load(std::string path, std::vector<LoadOpt> opts) {
  LoadOpts o;
  o.default_values[std::string(kMasterKey) + std::string(kFileSuffix)] = Value("etc/security/master.key");
  o.default_values[std::string(kJoinKey) + std::string(kFileSuffix)] = Value("etc/security/join.key");
  o.secret_key_matcher = DefaultSecretKeyMatcher;
  o.logger = log::NewDefaultLogger(log::LineLogger::Stdout("", 0));
  for (const LoadOpt& opt : opts) {
    if (opt) opt(o);
  }
  o.config_file_path = std::move(path);

  // Taken before the file is read, so that the watcher misses no later change.
  std::optional<internal::FileStamp> initial_stamp;
  if (o.file_watch_config) initial_stamp = internal::StampOf(o.config_file_path, *o.logger);
  auto holder = std::make_shared<internal::ConfigHolder>(o.logger, o.secret_key_matcher);
  holder->resolvers.push_back(std::make_shared<internal::EnvironmentVariableResolver>());
  holder->file_handler = std::make_shared<internal::NoopFileHandler>();
  if (utils::osutil::Exists(o.config_file_path)) {
    o.logger->Debugfc(Context::Background(), "Resolved system configuration file path: %s", o.config_file_path);
    auto file = std::make_shared<internal::ConfigFileResolver>(o.config_file_path, o.logger);
    auto read = file->ReadFile();
    if (!read) return std::unexpected(read.error());
    holder->resolvers.push_back(file);
    holder->file_handler = file;
    holder->file_resolver = file;
  } else {
    o.logger->Debugfc(Context::Background(), "System configuration was not found at path: %s", o.config_file_path);
  }
  holder->resolvers.push_back(std::make_shared<internal::DefaultValueResolver>(o.default_values));
  if (o.custom_known_keys) {
    holder->resolvers.push_back(
        std::make_shared<internal::CustomResolver>(*o.custom_known_keys, o.custom_value_func));
  }
  if (!o.file_watch_config) return std::shared_ptr<Holder>(std::move(holder));
  holder->StartWatcher(o, initial_stamp);
  // The caller's handle stops and joins the watcher when its last copy goes,
  // so the holder never outlives its owner on the watcher's own thread (a
  // process could otherwise exit while that thread still tears it down).
  internal::ConfigHolder* raw = holder.get();
  return std::shared_ptr<Holder>(raw, [inner = std::move(holder),
                                       watch_ctx = o.file_watch_config->context](Holder*) mutable {
    if (inner->OnWatcherThread()) {
      // Dropped by a listener: the watcher cannot join itself, so a task of
      // the watch context's owner does.
      zv::Go(watch_ctx, [inner = std::move(inner)]() mutable {
        inner->StopWatcher();
        inner.reset();
      });
      return;
    }
    inner->StopWatcher();
    inner.reset();
  });
}

}  // namespace zv::commons::sysconfig
