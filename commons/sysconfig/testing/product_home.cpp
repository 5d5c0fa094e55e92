#include "commons/sysconfig/testing/product_home.h"
#include "platform/fs/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zv::commons::sysconfig::testing {

TempProductHome::TempProductHome() {
  std::filesystem::create_directories(SecurityDir());
  if (const char* old = std::getenv("ZV_PRODUCT_HOME")) saved_home_ = old;
  ::setenv("ZV_PRODUCT_HOME", Dir().c_str(), 1);
}

TempProductHome::~TempProductHome() {
  if (saved_home_) {
    ::setenv("ZV_PRODUCT_HOME", saved_home_->c_str(), 1);
  } else {
    ::unsetenv("ZV_PRODUCT_HOME");
  }
}

void TempProductHome::SetModificationTime(const std::string& path, std::time_t when) {
  struct timespec times[2];
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = when;
  times[1].tv_nsec = 0;
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("cannot set the time of " + path);
}

void NewerWriter::Write(const std::string& path, std::string_view content) {
  // Made aside and renamed into place: a watcher polling meanwhile must not
  // read a half-written file, which would count as one more change.
  const std::string aside = path + ".new";
  TempProductHome::Write(aside, content);
  TempProductHome::SetModificationTime(aside, ::time(nullptr) + (++bumps_));
  if (::rename(aside.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot write " + path);
}

void TempProductHome::Write(const std::string& path, std::string_view content, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + path);
  if (platform::fs::WriteAll(fd, content) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot write " + path);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

std::string TempProductHome::Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void ScopedEnv::Remember(const std::string& name) {
  if (saved_.contains(name)) return;
  const char* old = std::getenv(name.c_str());
  saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
}

void ScopedEnv::Set(const std::string& name, const std::string& value) {
  Remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::Unset(const std::string& name) {
  Remember(name);
  ::unsetenv(name.c_str());
}

}  // namespace zv::commons::sysconfig::testing
