#include "router/utils/fileutils/fileutils.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "commons/utils/osutil/osutil.h"
#include "platform/format/format.h"
#include "router/utils/log/log.h"

namespace zv::router::utils::fileutils {
namespace {

bool SafeChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// One "_" per character: a multi-byte UTF-8 sequence counts once.
std::string Clean(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (SafeChar(c)) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t len = 1;
    if (c >= 0xF0 && c <= 0xF4) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC2 && c < 0xE0) len = 2;
    std::size_t k = 1;
    while (k < len && i + k < in.size() && (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80) ++k;
    out += '_';
    i += k;
  }
  return out;
}

}  // namespace

zv::Status AtomicWriteFile(const zv::Context& ctx, const std::string& path, std::string_view data, mode_t mode) {
  const commons::utils::osutil::AtomicWriteFileHelper helper(log::CommonLogger());
  return helper.WriteFile(ctx, path, data, mode);
}

zv::Result<std::string> ReadOptionalFile(const zv::Context& ctx, const std::string& path) {
  if (!commons::utils::osutil::Exists(path)) {
    log::logf(ctx, log::Level::kTrace, "Optional file not found: %s", path);
    return std::string();
  }
  log::logf(ctx, log::Level::kTrace, "Reading from existing file: %s", path);
  auto fail = [&](std::string_view op) {
    const zv::Error cause = zv::SystemError(op, path, errno);
    return std::unexpected(zv::Errorf("Failed reading file at %s: %+v", path, cause));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open");
  std::string content;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto err = fail("read");
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  log::logf(ctx, log::Level::kTrace, "Successfully read from file: %s", path);
  return content;
}

std::string SafeFileName(std::string_view name, std::string_view ext) {
  std::string out = Clean(name);
  if (ext.empty()) return out;
  return out + "." + Clean(ext);
}

}  // namespace zv::router::utils::fileutils
