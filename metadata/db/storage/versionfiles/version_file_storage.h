// VersionFileStorageService: the links between versions and their files
// (md_files_versions). It links the files of a new version, brings a
// version's links in line with a new file list, deletes the links of
// versions, reads versions' files as models with their qualifiers and
// targets, and joins version queries to files. Files are found or created
// through the file storage, so a file that several versions hold is stored
// once; file rows are never deleted here.
//
// Built once by the program's wiring; keeps only its collaborators, so any
// number of tasks may call it at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "metadata/common/context/container/container.h"
#include "metadata/db/daos/clauses.h"
#include "metadata/db/daos/id_generator.h"
#include "metadata/db/daos/relations/files_versions.h"
#include "metadata/db/daos/sub.h"
#include "metadata/db/daos/writes.h"
#include "metadata/db/storage/files/file_storage.h"
#include "metadata/model/file/file.h"
#include "metadata/model/records/records.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::metadata::db::storage::versionfiles {

using FileModel = model::file::Model;
using FilesByVersion = std::map<std::int64_t, std::vector<std::shared_ptr<FileModel>>>;

// What FindByVersionIdsAsync sends: version id -> its files (versions
// without files have no key), or the error.
struct VersionFilesResult {
  FilesByVersion Files;
  std::optional<Error> Err;
};

class VersionFileStorageService : public daos::Linker,
                                  public daos::Remover,
                                  public daos::VersionSub<VersionFilesResult> {
 public:
  // AppendClause (from Linker): md_versions through md_files_versions to
  // md_files, with the conditions on the file's own columns.

  // Links each distinct (name, SHA-256) of `files` to the version, finding
  // or creating the file; a link that exists is not made twice. The first
  // failure ends the call, earlier links staying in the caller's transaction.
  virtual daos::WriteOutcome Create(const zv::Context& ctx, const model::records::MetadataVersion& version,
                                    const std::vector<std::shared_ptr<FileModel>>& files) = 0;
  // Delete (from Remover): every link of the versions; true when at least as
  // many links went as ids were given.

  // Version id -> its files, read 200 versions and 200 files a query; a file
  // several versions share is one model in each list.
  virtual Result<FilesByVersion> FindByVersionIds(const zv::Context& ctx, const std::vector<std::int64_t>& ids) = 0;
  // FindByVersionIdsAsync (from VersionSub): one VersionFilesResult.

  // Brings the version's links in line with `files` by difference: the link
  // of a (name, SHA-256) still listed stays, new ones are linked (a pair
  // given twice once), the others deleted. True when anything was linked,
  // else the delete's flag.
  virtual daos::WriteOutcome Update(const zv::Context& ctx, const model::records::MetadataVersion& version,
                                    const std::vector<std::shared_ptr<FileModel>>& files) = 0;
};

std::shared_ptr<VersionFileStorageService> NewFileStorageService(
    const common::AppContainer& container, std::shared_ptr<common::IdGenerator> ids,
    std::shared_ptr<files::FileStorageService> files, std::shared_ptr<daos::relations::VersionFilesLinker> linker);

}  // namespace zv::metadata::db::storage::versionfiles
