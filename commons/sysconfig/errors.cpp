#include "commons/sysconfig/errors.h"

#include <memory>

#include "commons/sysconfig/sysconfig.h"
#include "platform/strings/strings.h"

namespace zv::commons::sysconfig {

Error ConfigKeyNotFound(std::string key, std::string message) {
  std::string text = message.empty() ? "config key not found: " + key : std::move(message);
  return Error(std::move(text), ErrorKind::kNotFound)
      .WithDetail(std::make_shared<const ConfigKeyNotFoundError>(std::move(key)));
}

Error ConfigNilValue(std::string key) {
  return Error("cannot process unexpected nil value: " + key, ErrorKind::kInvalidArgument)
      .WithDetail(std::make_shared<const ConfigNilValueError>(std::move(key)));
}

namespace {

// Whether `err` itself carries a ConfigKeyNotFoundError for `key`; a detail
// that belongs to a wrapped cause does not count.
bool IsKeyNotFound(const Error& err, std::string_view key) {
  const auto* detail = err.As<ConfigKeyNotFoundError>();
  if (detail == nullptr) return false;
  if (err.Cause() != nullptr && err.Cause()->As<ConfigKeyNotFoundError>() == detail) return false;
  return platform::strings::EqualFoldAscii(detail->Key(), key);
}

}  // namespace

bool IsMasterKeyNotFoundError(const Error& err) { return IsKeyNotFound(err, kMasterKey); }
bool IsJoinKeyNotFoundError(const Error& err) { return IsKeyNotFound(err, kJoinKey); }

}  // namespace zv::commons::sysconfig
