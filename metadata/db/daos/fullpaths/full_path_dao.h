// FullPathDao: the repositories (name and type) and lead file paths under
// which packages, versions and files live, for the permission filter.
//
// Built once from the application container; stateless and safe to call
// from any number of tasks at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "metadata/common/context/container/container.h"
#include "metadata/model/records/records.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::metadata::db::daos::fullpaths {

using common::context::container::AppContainer;
using model::records::MetadataFullFilePath;
using model::records::MetadataFullPackagePath;
using model::records::MetadataFullVersionPath;

// Each lookup: key -> one entry per repository link of the versions
// concerned; a key without a link has no entry. Keys are not made distinct
// and go in batches of 200.
class FullPathDao {
 public:
  virtual ~FullPathDao() = default;
  virtual Result<std::map<std::int64_t, std::vector<MetadataFullFilePath>>> FindReposAndLeadPathsByFileIds(
      const zv::Context& ctx, const std::vector<std::int64_t>& file_ids) = 0;
  virtual Result<std::map<std::string, std::vector<MetadataFullPackagePath>>> FindReposAndLeadPathsByPkgIds(
      const zv::Context& ctx, const std::vector<std::string>& pkgids) = 0;
  virtual Result<std::map<std::int64_t, std::vector<MetadataFullVersionPath>>> FindReposAndLeadPathsByVersionIds(
      const zv::Context& ctx, const std::vector<std::int64_t>& version_ids) = 0;
};

std::unique_ptr<FullPathDao> NewFullPathDao(const AppContainer& container);

}  // namespace zv::metadata::db::daos::fullpaths
