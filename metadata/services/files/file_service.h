// FileService: single files for the REST API: creating a file with its
// qualifiers and target, and finding the files of a SHA-256 that the caller
// may read.
//
// Keeps no state of its own; safe to call from any number of tasks at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "metadata/common/context/container/container.h"
#include "metadata/db/storage/files/file_storage.h"
#include "metadata/model/file/file.h"
#include "metadata/services/filters/permissions_filter.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::metadata::services::files {

using ::zv::metadata::common::context::container::AppContainer;
using FileModel = model::file::Model;
using FilePtr = std::shared_ptr<FileModel>;

class FileService {
 public:
  virtual ~FileService() = default;

  // Finds the file of the model's name and SHA-256 (left as stored) or adds
  // it, then writes the model's qualifiers. "bad argument, file cannot be
  // nil" / "bad argument, file name cannot be empty" (kInvalidArgument);
  // "failed to create file in database" when nothing was written.
  virtual Status Create(const zv::Context& ctx, const FilePtr& model) = 0;
  // Every stored file of that SHA-256 in a place the caller may read, with
  // its qualifiers and target; "bad argument, file name cannot be empty"
  // (kInvalidArgument) for an empty hash.
  virtual Result<std::vector<FilePtr>> FindBySha256(const zv::Context& ctx, const std::string& sha256) = 0;
};

// Reads the fetch budget from the container's configuration.
std::shared_ptr<FileService> NewFileService(const AppContainer& container,
                                            std::shared_ptr<db::storage::files::FileStorageService> files,
                                            std::shared_ptr<filters::PermissionsFilter> filter);

}  // namespace zv::metadata::services::files
