// Test helpers: a temporary product home and scoped environment variables.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zv::commons::sysconfig::testing {

// A fresh directory with var/etc/security, named by ZV_PRODUCT_HOME while
// the object lives; removed afterwards and the variable restored.
class TempProductHome {
 public:
  TempProductHome();
  ~TempProductHome();
  TempProductHome(const TempProductHome&) = delete;
  TempProductHome& operator=(const TempProductHome&) = delete;

  const std::string& Dir() const { return dir_; }
  std::string VarDir() const { return dir_ + "/var"; }
  std::string SecurityDir() const { return dir_ + "/var/etc/security"; }
  std::string ConfigFile() const { return dir_ + "/var/etc/system.yaml"; }

  // Writes `content` to `path` (created with `mode`, parents made as needed).
  static void Write(const std::string& path, std::string_view content, mode_t mode = 0644);
  static std::string Read(const std::string& path);

 private:
  std::string dir_;
  std::optional<std::string> saved_home_;
};

// Sets or unsets environment variables until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& name, const std::string& value);
  void Unset(const std::string& name);

 private:
  void Remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace zv::commons::sysconfig::testing
