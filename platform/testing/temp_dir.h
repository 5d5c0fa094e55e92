// A private folder for one test, removed with everything in it when the
// object goes. Safe to make from several threads at once (mkdtemp picks a
// fresh name); not for sharing between threads while it is being destroyed.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace zv::platform::testing {

class TempDir {
 public:
  // Makes "/tmp/<prefix>-XXXXXX"; throws std::system_error when it cannot.
  explicit TempDir(std::string_view prefix = "zv-test") {
    std::string tmpl = "/tmp/" + std::string(prefix) + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
    path_ = std::move(tmpl);
  }
  ~TempDir() {
    if (kept_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // "<folder>/<name>"; `name` may hold further folders.
  std::string Path(std::string_view name) const { return path_ + "/" + std::string(name); }
  // Leaves the folder in place when the object goes: a failed test keeps
  // what its programs wrote there for whoever reads the failure.
  void Keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

}  // namespace zv::platform::testing
