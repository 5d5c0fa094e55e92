// The holder's key resolution: the precedence of the sources, the shared
// fallback, and the values read from key files.
#include <algorithm>
#include <filesystem>

#include "commons/home/home.h"
#include "commons/sysconfig/internal.h"
#include "commons/utils/osutil/osutil.h"
#include "platform/strings/strings.h"

namespace zv::commons::sysconfig::internal {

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
      std::string lower = platform::strings::ToLowerAscii(key);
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

}  // namespace zv::commons::sysconfig::internal
