#include "commons/home/home.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "platform/core/path.h"
#include "platform/fs/fs.h"

namespace zv::commons::home {

namespace {

constexpr mode_t kDirMode = 0755;

zv::Result<std::string> ResolveProductHomeDir() {
  const char* value = std::getenv(std::string(kProductHomeEnv).c_str());
  if (value == nullptr || *value == '\0') {
    return zv::Fail(zv::Error(
        "could not resolve Zorvik product home directory, environment variable not set: " + std::string(kProductHomeEnv),
        zv::ErrorKind::kNotFound));
  }
  std::string dir = zv::path::Clean(value);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return zv::Fail(zv::SystemError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) {
    return zv::Fail(zv::Error(
        "the resolved Zorvik product home (using " + std::string(kProductHomeEnv) + ") is not a directory: " + dir,
        zv::ErrorKind::kInvalidArgument));
  }
  return dir;
}

class ServiceHome final : public ZorvikServiceHome {
 public:
  ServiceHome(std::string product_home_dir, std::string service_name)
      : product_home_dir_(std::move(product_home_dir)), service_name_(std::move(service_name)) {}

  std::string ArchivedLogDir() const override { return zv::path::Join({LogDir(), "archived"}); }
  std::string BackupDir() const override { return zv::path::Join({ProductVarDir(), "backup", service_name_}); }
  std::string BootstrapDir() const override { return zv::path::Join({ProductVarDir(), "bootstrap", service_name_}); }
  std::string CustomKeysDir() const override { return zv::path::Join({SecurityDir(), "keys"}); }
  std::string CustomTrustedCertsDir() const override { return zv::path::Join({CustomKeysDir(), "trusted"}); }
  std::string DataDir() const override { return zv::path::Join({ProductVarDir(), "data", service_name_}); }
  std::string EtcDir() const override { return zv::path::Join({RootEtcDir(), service_name_}); }
  std::string LogDir() const override { return zv::path::Join({ProductVarDir(), "log"}); }
  std::string ProductHomeDir() const override { return product_home_dir_; }
  std::string ProductVarDir() const override { return zv::path::Join({product_home_dir_, "var"}); }
  std::string SecurityDir() const override { return zv::path::Join({RootEtcDir(), "security"}); }
  std::string SystemConfigFile() const override { return zv::path::Join({RootEtcDir(), "system.yaml"}); }
  std::string WorkDir() const override { return zv::path::Join({ProductVarDir(), "work", service_name_}); }

  // Creates the service's directories; the first failure ends it.
  zv::Status Init() const {
    for (const std::string& dir : {BackupDir(), BootstrapDir(), DataDir(), EtcDir(), SecurityDir(), CustomKeysDir(),
                                   CustomTrustedCertsDir(), LogDir(), ArchivedLogDir(), WorkDir()}) {
      if (auto s = EnsureDirExists(dir, kDirMode); !s) return s;
    }
    return zv::Ok();
  }

 private:
  std::string RootEtcDir() const { return zv::path::Join({ProductVarDir(), "etc"}); }

  const std::string product_home_dir_;
  const std::string service_name_;
};

}  // namespace

zv::Result<std::shared_ptr<const ZorvikServiceHome>> Create(std::string_view service_name) {
  if (service_name.empty()) {
    std::fputs("serviceName is required!\n", stderr);
    std::abort();
  }
  auto dir = ResolveProductHomeDir();
  if (!dir) return zv::Fail(dir.error());
  auto home = std::make_shared<const ServiceHome>(std::move(*dir), std::string(service_name));
  if (auto s = home->Init(); !s) return zv::Fail(s.error());
  return home;
}

zv::Result<std::string> ResolveProductVarDir() {
  auto dir = ResolveProductHomeDir();
  if (!dir) return zv::Fail(dir.error());
  return zv::path::Join({*dir, "var"});
}

zv::Status EnsureDirExists(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return zv::Ok();
  const int err = errno;
  if (err != ENOENT) return zv::Fail(zv::SystemError("stat", path, err));
  return platform::fs::MakeDirAll(path, mode);
}

}  // namespace zv::commons::home
