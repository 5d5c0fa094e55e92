// Helpers shared by the parts of a bundle; not for use outside this folder.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "commons/log/logger.h"
#include "platform/core/result.h"

namespace zv::commons::supportbundle::internal {

// Bundle files and folders are readable by the service's own user only.
inline constexpr unsigned kFileMode = 0600;
inline constexpr unsigned kDirMode = 0700;

// The logger set by SetLogger, or null.
std::shared_ptr<log::ErrorLogger> Logger();

// Creates (or truncates) `path` for writing, mode kFileMode; returns the
// descriptor.
zv::Result<int> CreateFile(const std::string& path);
// Writes all of `data` to `fd`.
zv::Status WriteAll(int fd, std::string_view data, const std::string& path);
// Creates `path` and its missing parents with kDirMode.
zv::Status MakeDirs(const std::string& path);
// Joins a folder and a name.
std::string Join(std::string_view dir, std::string_view name);

}  // namespace zv::commons::supportbundle::internal
