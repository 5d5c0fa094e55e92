// Packs a folder tree into a ZIP archive.
#pragma once

#include <functional>
#include <vector>
#include <string>

#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::commons::utils::ziputil {

// The settings of one ZipDir call.
struct zipSpec {
  std::string targetZipPath;
  std::string rootNameInZip;  // the base name of the folder being zipped
  bool forceWrite = false;
};

using zipOptionFunc = std::function<void(zipSpec&)>;

// Writes the archive to `path` (by default, `dir` + ".zip" beside the folder;
// the archive must lie outside the folder being zipped).
zipOptionFunc WithTargetZipPath(std::string path);
// Replaces an existing archive instead of failing.
zipOptionFunc WithForceWrite();

// Zips every file under `dir` into one archive, each entry named
// <base name of dir>/<path below dir>, in name order folder by folder,
// deflated, with the file's permission bits and no modification time.
// Folders get no entries of their own. The archive file is created with mode
// 0600. Fails with "archive already exists: <path>" (nothing written) unless
// WithForceWrite is given, "failed to create archive ..." when the target
// cannot be created, and "failed to populate archive ..." when a file of the
// tree cannot be read; an incomplete archive then stays on disk. The context
// is not consulted.
zv::Status ZipDir(const zv::Context& ctx, const std::string& dir, const std::vector<zipOptionFunc>& options = {});

}  // namespace zv::commons::utils::ziputil
