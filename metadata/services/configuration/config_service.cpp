#include "metadata/services/configuration/config_service.h"

#include <chrono>
#include <utility>

#include "metadata/db/daos/sharedconfigs/shared_configs_dao.h"

namespace zv::metadata::services::configuration {
namespace {

constexpr const char* kEmptyKeyOnSave = "error saving startup info, cannot save config with an empty key";

SharedConfig NewEntry(const std::string& name, const std::string& text) {
  SharedConfig c;
  c.ConfigName = name;
  c.Modified = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  c.Data.data = text;
  return c;
}

class configService final : public ConfigService {
 public:
  explicit configService(std::shared_ptr<db::storage::sharedconfigs::SharedConfigStorageService> storage)
      : sharedConfigStorage(std::move(storage)) {}

  WriteOutcome Create(const zv::Context& ctx, const std::string& name, const std::string& text) override {
    if (name.empty()) return {false, Fail(Error(kEmptyKeyOnSave))};
    auto entry = NewEntry(name, text);
    return sharedConfigStorage->Create(ctx, entry);
  }

  WriteOutcome CreateOrUpdate(const zv::Context& ctx, const std::string& name, const std::string& text) override {
    if (name.empty()) return {false, Fail(Error(kEmptyKeyOnSave))};
    auto entry = NewEntry(name, text);
    return sharedConfigStorage->CreateOrUpdate(ctx, entry);
  }

  Result<SharedConfig> Get(const zv::Context& ctx, const std::string& name) override {
    if (name.empty()) return Fail(Error("cannot get config with an empty key"));
    return sharedConfigStorage->FindByConfigName(ctx, name);
  }

 private:
  std::shared_ptr<db::storage::sharedconfigs::SharedConfigStorageService> sharedConfigStorage;
};

}  // namespace

std::shared_ptr<ConfigService> NewConfigService(const AppContainer& container) {
  std::shared_ptr<db::daos::sharedconfigs::SharedConfigsDao> dao = db::daos::sharedconfigs::NewSharedConfigDao(container);
  return NewConfigServiceWithStorage(db::storage::sharedconfigs::NewSharedConfigStorageService(container, dao));
}

std::shared_ptr<ConfigService> NewConfigServiceWithStorage(
    std::shared_ptr<db::storage::sharedconfigs::SharedConfigStorageService> storage) {
  return std::make_shared<configService>(std::move(storage));
}

}  // namespace zv::metadata::services::configuration
