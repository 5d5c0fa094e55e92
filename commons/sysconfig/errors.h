// The typed errors of the system configuration that callers branch on.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace zv::commons::sysconfig {

// No source sets the key. Found with err.As<ConfigKeyNotFoundError>().
class ConfigKeyNotFoundError : public ErrorDetail {
 public:
  explicit ConfigKeyNotFoundError(std::string key) : key_(std::move(key)) {}
  const std::string& Key() const { return key_; }

 private:
  std::string key_;
};

// The key's value in the file is null.
class ConfigNilValueError : public ErrorDetail {
 public:
  explicit ConfigNilValueError(std::string key) : key_(std::move(key)) {}
  const std::string& Key() const { return key_; }

 private:
  std::string key_;
};

// "config key not found: <key>", or `message` when it is not empty; kind kNotFound.
Error ConfigKeyNotFound(std::string key, std::string message = "");
// "cannot process unexpected nil value: <key>".
Error ConfigNilValue(std::string key);

// True when `err` itself (not an error it wraps) is a ConfigKeyNotFoundError
// for "shared.security.masterKey", ignoring case: the key is not there yet.
bool IsMasterKeyNotFoundError(const Error& err);
// The same for "shared.security.joinKey".
bool IsJoinKeyNotFoundError(const Error& err);

}  // namespace zv::commons::sysconfig
