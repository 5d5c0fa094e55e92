// Test helpers: a temporary product home and scoped environment variables.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/testing/sync.h"
#include "platform/testing/temp_dir.h"

namespace zv::commons::sysconfig::testing {

// A fresh directory with var/etc/security, named by ZV_PRODUCT_HOME while
// the object lives; removed afterwards and the variable restored.
class TempProductHome {
 public:
  TempProductHome();
  ~TempProductHome();
  TempProductHome(const TempProductHome&) = delete;
  TempProductHome& operator=(const TempProductHome&) = delete;

  const std::string& Dir() const { return dir_.Path(); }
  std::string VarDir() const { return dir_.Path("var"); }
  std::string SecurityDir() const { return dir_.Path("var/etc/security"); }
  std::string ConfigFile() const { return dir_.Path("var/etc/system.yaml"); }

  // Writes `content` to `path` (created with `mode`, parents made as needed).
  static void Write(const std::string& path, std::string_view content, mode_t mode = 0644);
  // Sets the modification time of `path` (whole seconds).
  static void SetModificationTime(const std::string& path, std::time_t when);
  static std::string Read(const std::string& path);

 private:
  platform::testing::TempDir dir_{"zv-home"};
  std::optional<std::string> saved_home_;
};

// Writes a watched file again, whole at once (a new file renamed over it),
// each time with a modification time later than any before, so that a
// watcher sees one change however coarse the file system's clock is.
class NewerWriter {
 public:
  void Write(const std::string& path, std::string_view content);

 private:
  int bumps_ = 0;
};

// Polls a condition with a deadline; for the tests that include this file.
using platform::testing::Eventually;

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
