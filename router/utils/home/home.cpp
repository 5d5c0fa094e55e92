#include "router/utils/home/home.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>

#include "commons/sawmill/sawmill.h"
#include "platform/format/format.h"
#include "router/utils/log/log.h"

namespace zv::router::utils::home {
namespace {

using commons::sawmill::JoinPath;

class RouterHome final : public AppHome {
 public:
  explicit RouterHome(std::shared_ptr<const commons::home::ZorvikServiceHome> h) : h_(std::move(h)) {}

  zv::Result<std::vector<std::string>> AllTrustedCertFiles() const override {
    std::vector<std::string> out;
    for (const std::string& dir : {TrustedCertsDir(), CustomTrustedCertsDir()}) {
      DIR* d = ::opendir(dir.c_str());
      if (d == nullptr) return std::unexpected(zv::SystemError("open", dir, errno));
      std::vector<std::pair<std::string, bool>> entries;
      while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
          struct stat st{};
          is_dir = ::lstat(JoinPath(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        entries.emplace_back(std::move(name), is_dir);
      }
      ::closedir(d);
      std::sort(entries.begin(), entries.end());
      for (const auto& [name, is_dir] : entries) {
        if (!is_dir && name.size() >= 4 && name.ends_with(".crt")) out.push_back(JoinPath(dir, name));
      }
    }
    return out;
  }
  std::string ArchivedLogDir() const override { return h_->ArchivedLogDir(); }
  std::string BackupDir() const override { return h_->BackupDir(); }
  std::string BootstrapDir() const override { return h_->BootstrapDir(); }
  std::string CustomKeysDir() const override { return h_->CustomKeysDir(); }
  std::string CustomTrustedCertsDir() const override { return h_->CustomTrustedCertsDir(); }
  std::string DataDir() const override { return h_->DataDir(); }
  std::string EtcDir() const override { return h_->EtcDir(); }
  std::string ExternalRoutesDir() const override { return JoinPath(RoutesDir(), "external"); }
  std::string KeysDir() const override { return JoinPath(DataDir(), "keys"); }
  std::string LocalRoutesDir() const override { return JoinPath(RoutesDir(), "local"); }
  std::string LocalServicesDir() const override { return JoinPath(DataDir(), "local/services"); }
  std::string LogDir() const override { return h_->LogDir(); }
  std::string NodeInfoDir() const override { return JoinPath(DataDir(), "node-info"); }
  std::string ProductHomeDir() const override { return h_->ProductHomeDir(); }
  std::string ProductVarDir() const override { return h_->ProductVarDir(); }
  std::string RootCertFile() const override { return JoinPath(TrustedCertsDir(), "access-root-ca.crt"); }
  std::string RoutesDir() const override { return JoinPath(DataDir(), "gantry/routes"); }
  std::string SecurityDir() const override { return h_->SecurityDir(); }
  std::string ServerCertFile() const override { return JoinPath(KeysDir(), "server.crt"); }
  std::string ServerKeyFile() const override { return JoinPath(KeysDir(), "server.key"); }
  std::string ServerRoutesDir() const override { return JoinPath(RoutesDir(), "server"); }
  std::string ServiceIdFile() const override { return JoinPath(NodeInfoDir(), "service.id"); }
  std::string SystemConfigFile() const override { return h_->SystemConfigFile(); }
  std::string TmpDir() const override { return JoinPath(WorkDir(), "tmp"); }
  std::string GantryConfigFile() const override { return JoinPath(EtcDir(), "gantry.toml"); }
  std::string TrustedCertsDir() const override { return JoinPath(KeysDir(), "trusted"); }
  std::string WorkDir() const override { return h_->WorkDir(); }

 private:
  std::shared_ptr<const commons::home::ZorvikServiceHome> h_;
};

}  // namespace

AppHomePtr Wrap(std::shared_ptr<const commons::home::ZorvikServiceHome> service_home) {
  return std::make_shared<RouterHome>(std::move(service_home));
}

std::expected<AppHomePtr, std::variant<zv::Error, DirError>> TryCreate() {
  auto service_home = commons::home::Create("router");
  if (!service_home) return std::unexpected(service_home.error());
  AppHomePtr home = Wrap(*service_home);
  for (const std::string& dir :
       {home->TmpDir(), home->NodeInfoDir(), home->KeysDir(), home->TrustedCertsDir(), home->CustomKeysDir(),
        home->CustomTrustedCertsDir(), home->RoutesDir(), home->ServerRoutesDir(), home->LocalServicesDir(),
        home->LocalRoutesDir(), home->ExternalRoutesDir()}) {
    if (auto st = commons::home::EnsureDirExists(dir, 0755); !st) return std::unexpected(DirError{dir, st.error()});
  }
  return home;
}

AppHomePtr Create(const zv::Context& ctx) {
  auto home = TryCreate();
  if (home) return *home;
  if (const auto* err = std::get_if<zv::Error>(&home.error())) {
    utils::log::Fatalfc(ctx, "Could not create service home: %+v", *err);
  }
  const auto& dir_err = std::get<DirError>(home.error());
  utils::log::DoOrPanicWithMessage(zv::format::Sprintf("failed to ensure directory '%s' exists", dir_err.dir),
                                   [&] { return zv::Fail(dir_err.cause); });
  std::abort();  // not reached
}

}  // namespace zv::router::utils::home
