// The environment, default-value and program-value sources.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "commons/utils/stringutil/secrets.h"
#include "commons/sysconfig/internal.h"

extern char** environ;

namespace zv::commons::sysconfig {

std::string KeyToEnvVarName(std::string_view key) {
  std::string name = "ZV_";
  for (char c : key) {
    name += c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return name;
}

bool DefaultSecretKeyMatcher(std::string_view key) { return utils::stringutil::IsSecretKey(key); }

namespace internal {

std::vector<std::string> EnvironmentVariableResolver::AllKeys() const {
  std::vector<std::string> keys;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (!entry.starts_with("ZV_")) continue;
    std::string name(entry.substr(0, entry.find('=')));
    std::string key;
    for (char c : name) key += c == '_' ? '.' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    keys.push_back(key.substr(3));
  }
  return keys;
}

ConfigValue EnvironmentVariableResolver::GetValue(std::string_view key) const {
  std::string name = KeyToEnvVarName(key);
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return ConfigValue{};
  return ConfigValue{Value(std::string(v)), std::string(kSourceEnvironment), name};
}

std::vector<std::string> DefaultValueResolver::AllKeys() const {
  std::vector<std::string> keys;
  for (const auto& [k, v] : values_) keys.push_back(k);
  return keys;
}

ConfigValue DefaultValueResolver::GetValue(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return ConfigValue{};
  return ConfigValue{it->second, std::string(kSourceDefault), std::string(key)};
}

ConfigValue CustomResolver::GetValue(std::string_view key) const {
  std::optional<Value> v = fn_ ? fn_(key) : std::nullopt;
  if (!v || v->IsNull()) return ConfigValue{};
  return ConfigValue{std::move(*v), std::string(kSourceCustom), std::string(key)};
}

ConfigValue NoopFileHandler::GetValue(std::string_view) const {
  return ConfigValue{Value(), std::string(kSourceNone), "file does not exist"};
}
Status NoopFileHandler::Save(const Context&) { return std::unexpected(Error("file does not exist", ErrorKind::kNotFound)); }
Status NoopFileHandler::SetValue(std::string_view, const Value&) {
  return std::unexpected(Error("file does not exist", ErrorKind::kNotFound));
}

}  // namespace internal
}  // namespace zv::commons::sysconfig
