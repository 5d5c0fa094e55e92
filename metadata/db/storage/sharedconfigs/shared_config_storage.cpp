#include "metadata/db/storage/sharedconfigs/shared_config_storage.h"

#include <utility>

#include "metadata/base/logger_bearer.h"
#include "metadata/db/daos/id_generator.h"
#include "metadata/util/jobs/epoch.h"

namespace zv::metadata::db::storage::sharedconfigs {
namespace {

constexpr std::int64_t kGeneratorNode = 111;
constexpr std::uint8_t kGeneratorNodeBits = 10;

class sharedConfigStorageService final : public SharedConfigStorageService {
 public:
  sharedConfigStorageService(const AppContainer& container, std::shared_ptr<daos::sharedconfigs::SharedConfigsDao> dao)
      : ctx(container.Ctx()),
        idGenerator(common::NewIdGenerator(container, kGeneratorNode, kGeneratorNodeBits)),
        sharedConfigsDao(std::move(dao)),
        logger(container.Logger()->GetLogger("shared_config_storage")) {}

  WriteOutcome Create(const zv::Context& c, SharedConfig& config) override {
    if (config.Id == 0) config.Id = idGenerator->NextId();
    return sharedConfigsDao->Create(c, config.ToDaoModel());
  }

  WriteOutcome CreateOrUpdate(const zv::Context& c, SharedConfig& config) override {
    // A failed find falls back to an insert, which the unique name refuses
    // should the entry exist after all.
    auto found = FindByConfigName(c, config.ConfigName);
    if (found) {
      logger->Infofc(c, "Updating shared storage with name (%s)", config.ConfigName);
      config.Id = found->Id;
      return Update(c, found->Id, config);
    }
    logger->Infofc(c, "Creating new shared storage with name (%s)", config.ConfigName);
    return Create(c, config);
  }

  Result<SharedConfig> FindByConfigName(const zv::Context& c, const std::string& name) override {
    auto row = sharedConfigsDao->FindByConfigName(c, name);
    if (!row) return Fail(row.error());
    SharedConfig out;
    out.Id = row->Id;
    out.ConfigName = std::move(row->ConfigName);
    out.Modified = util::jobs::TimeFromUnixMillis(row->Modified);
    out.Data = std::move(row->Data);
    return out;
  }

  WriteOutcome Update(const zv::Context& c, std::int64_t id, const SharedConfig& config) override {
    return sharedConfigsDao->Update(c, id, config.ToDaoModel());
  }

 private:
  zv::Context ctx;
  std::unique_ptr<common::IdGenerator> idGenerator;
  std::shared_ptr<daos::sharedconfigs::SharedConfigsDao> sharedConfigsDao;
  std::shared_ptr<commons::log::Logger> logger;
};

}  // namespace

std::shared_ptr<SharedConfigStorageService> NewSharedConfigStorageService(
    const AppContainer& container, std::shared_ptr<daos::sharedconfigs::SharedConfigsDao> dao) {
  return std::make_shared<sharedConfigStorageService>(container, std::move(dao));
}

}  // namespace zv::metadata::db::storage::sharedconfigs
