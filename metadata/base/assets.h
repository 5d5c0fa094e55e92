// The files the metadata service carries inside the program, in three boxes:
// "db" (schema migrations), "api" (the REST API description) and "swagger"
// (the documentation viewer's page). A path names a box and a file in it,
// "db/migration/postgres/v001_packages.sql"; a leading "../../assets" (the
// boxes' place in the source tree) and leading "/" are dropped.
//
// Read-only after creation; safe to share between threads.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "embed/metadata_assets.h"
#include "platform/core/result.h"

namespace zv::metadata::base {

// One file or directory of a box, as the documentation endpoint serves it.
struct AssetFile {
  std::string name;       // the path within the box, without a leading "/"
  std::string_view data;  // the bytes; empty for a directory
  bool is_dir = false;
};

// A read-only file system over one box.
class DirectoryAsset {
 public:
  virtual ~DirectoryAsset() = default;
  // The file or directory `name` (leading "/" ignored; "" is the box itself),
  // or a kNotFound error. The bytes live as long as the bearer.
  virtual Result<AssetFile> Open(std::string_view name) const = 0;
};

class AssetsBearer {
 public:
  virtual ~AssetsBearer() = default;
  // The paths within the box that begin with the rest of `path`, each with
  // that beginning removed; in no fixed order. "no box called <name>" when
  // the box does not exist.
  virtual Result<std::vector<std::string>> FindAll(std::string_view path) const = 0;
  // The named box as a file system; the rest of the path is ignored.
  virtual Result<std::shared_ptr<const DirectoryAsset>> NewFileSystem(std::string_view path) const = 0;
  // The whole file as text, or a kNotFound error.
  virtual Result<std::string> ReadString(std::string_view path) const = 0;
};

// The program's boxes, with its version name stamped into the API
// description. Never fails.
std::shared_ptr<const AssetsBearer> NewAssetsBearer();

// Boxes over `files` (paths "<box>/<path>"; files of other boxes are left
// out), with "{{build_info.Version}}" replaced by `version` in
// api/v1/index.yaml. The files' bytes must outlive the bearer.
std::shared_ptr<const AssetsBearer> NewAssetsBearerFrom(std::span<const zv::embed::File> files, std::string version);

}  // namespace zv::metadata::base
