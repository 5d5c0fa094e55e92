#include "metadata/services/files/file_service.h"

#include <utility>

#include "metadata/base/config_bearer.h"

namespace zv::metadata::services::files {
namespace {

using metadata::common::queries::FileComponent;

constexpr std::int64_t kDefaultMaxFetches = 20;

Error BadArgument(std::string text) { return Error(std::move(text), ErrorKind::kInvalidArgument); }

class fileService final : public FileService {
 public:
  fileService(const AppContainer& container, std::shared_ptr<db::storage::files::FileStorageService> files,
              std::shared_ptr<filters::PermissionsFilter> filter)
      : permFilter(std::move(filter)), config(container.Config()), fileStorageService(std::move(files)) {}

  Status Create(const zv::Context& ctx, const FilePtr& model) override {
    if (model == nullptr) return Fail(BadArgument("bad argument, file cannot be nil"));
    if (model->Name.empty()) return Fail(BadArgument("bad argument, file name cannot be empty"));
    auto out = fileStorageService->CreateIfNotFound(ctx, *model);
    if (!out.status) return out.status;
    if (!out.flag) return Fail(Error("failed to create file in database"));
    return Ok();
  }

  Result<std::vector<FilePtr>> FindBySha256(const zv::Context& ctx, const std::string& sha256) override {
    if (sha256.empty()) return Fail(BadArgument("bad argument, file name cannot be empty"));
    filters::PageFinder<FilePtr> fetch = [this, &sha256](const zv::Context& c, std::int64_t, std::int64_t) {
      return fileStorageService->FindBySha256(c, sha256, {FileComponent::kQualifiers, FileComponent::kTargets});
    };
    auto found = findWithAcl(ctx, -1, 0, fetch);
    if (!found) return Fail(found.error());
    return std::move(found->entries);
  }

 private:
  Result<filters::FoundWithAcl<FilePtr>> findWithAcl(const zv::Context& ctx, std::int64_t limit, std::int64_t offset,
                                                     const filters::PageFinder<FilePtr>& fetch) {
    filters::Filterer<FilePtr> filter = [this](const zv::Context& c, const std::vector<FilePtr>& page) {
      return permFilter->Files(c, page);
    };
    const auto n = config->Get()->PermissionFilter.MaximumCountFetches;
    return filters::GenericFindWithAcl<FilePtr>(ctx, limit, offset, fetch, filter, n > 0 ? n : kDefaultMaxFetches);
  }

  std::shared_ptr<filters::PermissionsFilter> permFilter;
  std::shared_ptr<base::ConfigBearer> config;
  std::shared_ptr<db::storage::files::FileStorageService> fileStorageService;
};

}  // namespace

std::shared_ptr<FileService> NewFileService(const AppContainer& container,
                                            std::shared_ptr<db::storage::files::FileStorageService> files,
                                            std::shared_ptr<filters::PermissionsFilter> filter) {
  return std::make_shared<fileService>(container, std::move(files), std::move(filter));
}

}  // namespace zv::metadata::services::files
