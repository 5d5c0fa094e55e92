#include "metadata/services/priority/priority_applier.h"

#include <map>

#include "metadata/base/logger_bearer.h"

namespace zv::metadata::services::priority {
namespace {

class servicesPriorityApplier : public ServicesPriorityApplier {
 public:
  servicesPriorityApplier(std::shared_ptr<base::ConfigBearer> config,
                          std::shared_ptr<commons::log::Logger> logger)
      : config_(std::move(config)), logger_(std::move(logger)) {}

  std::shared_ptr<model::package::Model> Package(const zv::Context& ctx, std::int64_t write_level,
                                                  const model::package::Model& stored,
                                                  std::shared_ptr<model::package::Model> incoming) override {
    if (write_level >= stored.MinWriteLevel) return incoming;
    incoming->MinWriteLevel = stored.MinWriteLevel;
    incoming->SetFields(ctx, config_->Get()->WriteLevelGuardedFields.PackageFieldNames, stored, ErrorLog());
    if (!incoming->Versions || incoming->Versions->empty()) return incoming;
    std::map<std::string, std::shared_ptr<model::version::Model>> by_name;
    if (stored.Versions) {
      for (const auto& v : *stored.Versions) by_name[v->Name] = v;
    }
    std::vector<std::shared_ptr<model::version::Model>> versions;
    versions.reserve(incoming->Versions->size());
    for (const auto& v : *incoming->Versions) {
      auto it = by_name.find(v->Name);
      versions.push_back(it == by_name.end() ? v : Version(ctx, write_level, *it->second, v));
    }
    incoming->Versions = std::move(versions);
    return incoming;
  }

  std::shared_ptr<model::version::Model> Version(const zv::Context& ctx, std::int64_t write_level,
                                                  const model::version::Model& stored,
                                                  std::shared_ptr<model::version::Model> incoming) override {
    if (write_level >= stored.MinWriteLevel) return incoming;
    incoming->MinWriteLevel = stored.MinWriteLevel;
    incoming->SetFields(ctx, config_->Get()->WriteLevelGuardedFields.VersionFieldNames, stored, ErrorLog());
    return incoming;
  }

 private:
  model::common::LogFunc ErrorLog() const {
    return [logger = logger_](const zv::Context& ctx, std::string_view format, zv::format::Args args) {
      if (logger->Enabled(commons::log::Level::kError)) {
        logger->Log(commons::log::Level::kError, ctx, commons::log::FormatText(format), args);
      }
    };
  }

  const std::shared_ptr<base::ConfigBearer> config_;
  const std::shared_ptr<commons::log::Logger> logger_;
};

}  // namespace

std::shared_ptr<ServicesPriorityApplier> NewServicesPriorityApplier(
    std::shared_ptr<base::ConfigBearer> config, std::shared_ptr<commons::log::Logger> logger) {
  return std::make_shared<servicesPriorityApplier>(std::move(config), std::move(logger));
}

std::shared_ptr<ServicesPriorityApplier> NewServicesPriorityApplier(
    const metadata::common::context::container::AppContainer& container) {
  return NewServicesPriorityApplier(container.Config(), container.Logger()->GetLogger("ServicesPriorityApplier"));
}

}  // namespace zv::metadata::services::priority
