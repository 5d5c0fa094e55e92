#include "metadata/base/home.h"

#include <cstdlib>

#include "platform/format/format.h"

namespace zv::metadata::base {
namespace {

std::string Join(const std::string& dir, const char* name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

class homeDirBearer final : public HomeDirBearer {
 public:
  homeDirBearer(std::shared_ptr<const commons::home::ZorvikServiceHome> home, std::string var_dir)
      : home_(std::move(home)), var_dir_(std::move(var_dir)) {}

  std::string AccessTokenFilePath() const override { return Join(EtcDirectory(), "access_token"); }
  std::string ArchivedLogDir() const override { return home_->ArchivedLogDir(); }
  std::string DataDirectory() const override { return home_->DataDir(); }
  std::string DefaultMasterKeyPath() const override { return Join(SecurityDirectory(), "master.key"); }
  std::string EtcDirectory() const override { return home_->EtcDir(); }
  std::string HomeVarDirectory() const override { return var_dir_; }
  std::string LogDirectory() const override { return home_->LogDir(); }
  std::string SecurityDirectory() const override { return home_->SecurityDir(); }
  std::string ServerIdFilePath() const override { return Join(EtcDirectory(), "serverid"); }
  std::string SystemConfigFilePath() const override { return home_->SystemConfigFile(); }
  std::string TmpDirectory() const override { return Join(home_->WorkDir(), "tmp"); }

 private:
  std::shared_ptr<const commons::home::ZorvikServiceHome> home_;
  std::string var_dir_;
};

}  // namespace

Result<std::shared_ptr<const HomeDirBearer>> NewHomeDirBearer(const std::string& home_path) {
  const std::string env(commons::home::kProductHomeEnv);
  if (!home_path.empty() && ::setenv(env.c_str(), home_path.c_str(), 1) != 0) {
    return Fail(Error("Could not set home directory, cannot continue"));
  }
  auto home = commons::home::Create("metadata");
  if (!home) return Fail(zv::Errorf("Could not determine home directory, cannot continue : %v", home.error()));
  const char* product_home = std::getenv(env.c_str());
  return std::shared_ptr<const HomeDirBearer>(
      std::make_shared<homeDirBearer>(*home, Join(product_home == nullptr ? "" : product_home, "var")));
}

}  // namespace zv::metadata::base
