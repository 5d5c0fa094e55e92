// Load, the options, and the holder's key resolution.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>

#include "commons/crypto/crypto.h"
#include "commons/home/home.h"
#include "commons/log/default_logger.h"
#include "commons/utils/stringutil/secrets.h"
#include "commons/sysconfig/internal.h"
#include "commons/utils/osutil/osutil.h"
#include "platform/format/format.h"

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

std::string EncryptReport::String() const {
  std::string out;
  for (const auto& [key, outcome] : keys_result) {
    if (!out.empty()) out += '\n';
    out += key + ": " + outcome;
  }
  return out;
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
  std::optional<internal::MTime> initial_mtime;
  if (o.file_watch_config) initial_mtime = internal::FileMTime(o.config_file_path, *o.logger);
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
  holder->StartWatcher(o, initial_mtime);
  // The caller's handle stops and joins the watcher when its last copy goes,
  // so the holder never outlives its owner on the watcher's own thread (a
  // process could otherwise exit while that thread still tears it down).
  internal::ConfigHolder* raw = holder.get();
  return std::shared_ptr<Holder>(raw, [inner = std::move(holder)](Holder*) mutable {
    inner->StopWatcher();
    inner.reset();
  });
}

namespace internal {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

bool LooksEncrypted(std::string_view text) {
  // Any key tells an encrypted form from clear text: only the form test
  // answers "not encoded".
  static const crypto::SecretKeyPtr kProbe = crypto::NewSecretKey(std::string(16, '\x5a'));
  auto r = crypto::Decrypt(text, *kProbe);
  return r.has_value() || r.error().As<crypto::NotEncodedEncryptionErr>() == nullptr;
}

Result<std::string> SecurityDir() {
  auto var = home::ResolveProductVarDir();
  if (!var) return std::unexpected(var.error());
  return (std::filesystem::path(*var) / "etc" / "security").lexically_normal().string();
}

ConfigHolder::ConfigHolder(std::shared_ptr<log::Logger> logger, KeyMatcherFunc is_secret)
    : logger_(std::move(logger)), is_secret_(std::move(is_secret)) {
  if (!logger_) logger_ = log::NilLogger();
  if (!is_secret_) is_secret_ = DefaultSecretKeyMatcher;
}

std::optional<ConfigValue> ConfigHolder::ResolveNonDefault(std::string_view key) const {
  for (const auto& r : resolvers) {
    ConfigValue v = r->GetValue(key);
    if (v.source == kSourceNone || v.source == kSourceDefault) continue;
    return v;
  }
  return std::nullopt;
}

namespace {

// "router.logging.level" gives "shared.logging.level"; a key without a "."
// (or starting with one) has no shared form.
std::optional<std::string> ToSharedKey(std::string_view key) {
  std::size_t dot = key.find('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return "shared" + std::string(key.substr(dot));
}

}  // namespace

Result<ConfigValue> ConfigHolder::ResolveValue(std::string_view key) const {
  if (auto v = ResolveNonDefault(key)) return *v;
  std::optional<std::string> shared = ToSharedKey(key);
  if (shared && *shared == key) shared.reset();
  if (shared) {
    if (auto v = ResolveNonDefault(*shared)) return *v;
  }
  for (const auto& r : resolvers) {
    if (r->Source() != kSourceDefault) continue;
    ConfigValue v = r->GetValue(key);
    if (v.source != kSourceNone) return v;
    if (shared) {
      v = r->GetValue(*shared);
      if (v.source != kSourceNone) return v;
    }
    break;
  }
  return std::unexpected(ConfigKeyNotFound(std::string(key)));
}

std::vector<std::string> ConfigHolder::AllKeys() const {
  std::map<std::string, std::string> kept;  // lower-cased key -> the form kept
  for (const auto& r : resolvers) {
    for (const std::string& key : r->AllKeys()) {
      std::string lower = key;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      auto it = kept.find(lower);
      if (it == kept.end()) {
        kept.emplace(lower, key);
      } else if (it->second == lower) {
        it->second = key;  // a camel-case form wins over the environment's lower case
      } else if (it->second != key) {
        logger_->Debugfc(Context::Background(), "Key '%s' is ignored since it already exists with different casing: '%s'",
                         key, it->second);
      }
    }
  }
  std::vector<std::string> keys;
  for (auto& [lower, key] : kept) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

ResolveReport ConfigHolder::ResolveAll() const {
  ResolveReport report;
  for (const std::string& key : AllKeys()) {
    auto v = ResolveValue(key);
    if (!v) {
      logger_->Warningfc(Context::Background(),
                         "Could not resolve config value for key '%s', although it was just returned as part of all "
                         "keys... Ignoring.",
                         key);
      continue;
    }
    report.emplace(key, std::move(*v));
  }
  return report;
}

Result<std::string> ConfigHolder::GetRawString(std::string_view key) const {
  auto v = ResolveValue(key);
  if (!v) return std::unexpected(v.error());
  if (v->value.IsNull()) return std::unexpected(ConfigNilValue(std::string(key)));
  return ValueText(v->value);
}

Result<std::string> ConfigHolder::DecryptIfNeeded(std::string_view key, const std::string& text,
                                                  const Result<crypto::SecretKeyPtr>& master) const {
  std::string_view trimmed = Trim(text);
  if (!master) {
    if (IsSecretKey(key) && LooksEncrypted(trimmed)) {
      return std::unexpected(Errorf("config key '%s' holds an encrypted value, but the master key cannot be read: %w",
                                    std::string(key), master.error()));
    }
    return text;
  }
  auto plain = crypto::Decrypt(trimmed, **master);
  if (plain) return *plain;
  if (plain.error().As<crypto::NotEncodedEncryptionErr>() != nullptr || !IsSecretKey(key)) return text;
  // Never hand out an encrypted text as the secret itself.
  return std::unexpected(Errorf("config key '%s' holds an encrypted value that does not decrypt with the master key "
                                "(id %s): %w",
                                std::string(key), (*master)->Id(), plain.error()));
}

Result<std::string> ConfigHolder::GetString(std::string_view key) const {
  auto raw = GetRawString(key);
  if (!raw) return raw;
  return DecryptIfNeeded(key, *raw, GetMasterKey());
}

std::string ConfigHolder::GetStringOrDefault(std::string_view key, std::string_view def) const {
  auto v = GetString(key);
  return v ? *v : std::string(def);
}

std::string ConfigHolder::GetRouterBaseUrl() const {
  auto port = GetString("router.entrypoints.internalPort");
  return "http://localhost:" + (port ? *port : std::string("8046"));
}

Result<std::string> ConfigHolder::ResolveFilePath(std::string_view key, std::string_view file) const {
  if (file.starts_with("/")) return std::string(file);
  auto var = home::ResolveProductVarDir();
  if (!var) {
    return std::unexpected(Errorf("could not resolve file path for key '%s': %w", std::string(key),
                                  Errorf("could not resolve path for relative file '%s': %w", std::string(file),
                                         var.error())));
  }
  return (std::filesystem::path(*var) / std::string(file)).string();
}

Result<std::string> ConfigHolder::GetStringFromPropertyOrFile(std::string_view key) const {
  auto value = GetRawString(key);
  if (value) return value;
  if (value.error().As<ConfigNilValueError>() != nullptr) return value;
  std::string file_key = std::string(key) + std::string(kFileSuffix);
  auto file = GetRawString(file_key);
  if (!file) return file;
  auto path = ResolveFilePath(key, *file);
  if (!path) return path;
  if (!utils::osutil::Exists(*path)) {
    return std::unexpected(ConfigKeyNotFound(
        std::string(key), "failed resolving '" + std::string(key) + "' key; file does not exist: " + *path));
  }
  auto content = utils::osutil::ReadFile(*path);
  if (!content) {
    return std::unexpected(Errorf("failed resolving key '%s'; could not read value from file '%s': %w",
                                  std::string(key), *path, content.error()));
  }
  return *content;
}

Result<crypto::SecretKeyPtr> ConfigHolder::GetMasterKey() const {
  auto text = GetStringFromPropertyOrFile(kMasterKey);
  if (!text) return std::unexpected(text.error());
  return crypto::DecodeSecretKeyFromHex(Trim(*text));
}

Result<std::string> ConfigHolder::GetJoinKey() const {
  auto text = GetStringFromPropertyOrFile(kJoinKey);
  if (!text) return text;
  auto plain = DecryptIfNeeded(kJoinKey, *text, GetMasterKey());
  if (!plain) return plain;
  return std::string(Trim(*plain));
}

namespace {

Value MaskUrls(const Value& v) {
  if (v.IsString()) return Value(utils::stringutil::MaskUrlCredentials(v.Str()));
  if (v.IsList()) {
    Value::List list;
    for (const Value& e : std::get<Value::List>(v.data())) list.push_back(MaskUrls(e));
    return Value(std::move(list));
  }
  return v;
}

}  // namespace

std::string ConfigHolder::PrintableEffectiveConfig() const {
  std::string out;
  for (const auto& [key, cv] : ResolveAll()) {
    if (!out.empty()) out += '\n';
    std::string details;
    if (!cv.source_details.empty() && cv.source_details != key) details = ": " + cv.source_details;
    std::string shown = IsSecretKey(key) ? "*****" : ValueDisplay(MaskUrls(cv.value));
    out += key + " (" + cv.source + details + "): " + shown;
  }
  return out;
}

Status ConfigHolder::Unmarshal(const Record& record) const {
  ResolveReport report = ResolveAll();
  auto master = GetMasterKey();
  Tree root;
  for (const auto& [key, cv] : report) {  // ascending byte order
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
      std::size_t dot = key.find('.', start);
      parts.push_back(key.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    Tree* cur = &root;
    std::string parent;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      parent += (i > 0 ? "." : "") + parts[i];
      Tree& slot = cur->children[parts[i]];
      if (slot.leaf && !slot.leaf->IsNull()) {
        return std::unexpected(Error("invalid configuration. While trying to populate config value for key '" + key +
                                         "', found a value for a parent key '" + parent +
                                         "': " + ValueDisplay(*slot.leaf),
                                     ErrorKind::kInvalidArgument));
      }
      slot.leaf.reset();
      cur = &slot;
    }
    Value value = cv.value;
    if (value.IsString()) {
      auto plain = DecryptIfNeeded(key, value.Str(), master);
      if (!plain) return std::unexpected(plain.error());
      value = Value(std::move(*plain));
    }
    Tree& leaf = cur->children[parts.back()];
    if (leaf.children.empty()) leaf.leaf = std::move(value);
  }
  return record.Decode(root);
}

}  // namespace internal
}  // namespace zv::commons::sysconfig
