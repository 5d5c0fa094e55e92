#include <cctype>

#include "platform/format/format.h"
#include "platform/http/url.h"
#include "replicator/store/store.h"

namespace zv::replicator::store {

zv::Status CheckChecksum(std::string_view checksum) {
  bool hex = !checksum.empty();
  for (char c : checksum) hex = hex && std::isxdigit(static_cast<unsigned char>(c)) != 0;
  if (!hex) return zv::Fail(zv::Errorf("invalid checksum %q: not a hexadecimal text", checksum).WithKind(zv::ErrorKind::kInvalidArgument));
  return zv::Ok();
}

zv::Status CheckRepoPath(std::string_view path) {
  for (std::string_view rest = path;;) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment == "." || segment == "..") {
      return zv::Fail(zv::Errorf("invalid repository path %q: it names a \".\" or \"..\" segment", path)
                          .WithKind(zv::ErrorKind::kInvalidArgument));
    }
    if (slash == std::string_view::npos) return zv::Ok();
    rest.remove_prefix(slash + 1);
  }
}

zv::Status CheckRanges(const std::vector<BlobPart>& parts) {
  for (const auto& p : parts) {
    if (p.Start < 0 || p.End < p.Start) {
      return zv::Fail(zv::Errorf("invalid byte range [%d, %d)", p.Start, p.End).WithKind(zv::ErrorKind::kInvalidArgument));
    }
  }
  return zv::Ok();
}

std::string EscapePath(std::string_view path) {
  std::string out;
  for (std::string_view rest = path;;) {
    const auto slash = rest.find('/');
    out += zv::platform::http::PathEscape(rest.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    out += '/';
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace zv::replicator::store
