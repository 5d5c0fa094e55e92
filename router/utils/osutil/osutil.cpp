#include "router/utils/osutil/osutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "commons/utils/osutil/osutil.h"

namespace zv::router::utils::osutil {

zv::Status Touch(const std::string& path) {
  if (commons::utils::osutil::Exists(path)) {
    if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) != 0) return zv::Fail(zv::SystemError("chtimes", path, errno));
    return zv::Ok();
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return zv::Fail(zv::SystemError("open", path, errno));
  ::close(fd);
  return zv::Ok();
}

zv::Status RemoveDirContents(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return zv::Fail(zv::SystemError("open", dir, errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string path = dir + "/" + name;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return zv::Fail(zv::SystemError("unlinkat", path, ec.value()));
    }
  }
  return zv::Ok();
}

}  // namespace zv::router::utils::osutil
