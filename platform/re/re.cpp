#include "platform/re/re.h"

#include <cstdio>
#include <cstdlib>

#include "platform/format/format.h"

namespace zv::platform::re {

zv::Result<std::unique_ptr<const RE2>> Compile(std::string_view pattern, Encoding encoding) {
  RE2::Options options;
  options.set_log_errors(false);
  if (encoding == Encoding::kLatin1) options.set_encoding(RE2::Options::EncodingLatin1);
  auto re = std::make_unique<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) {
    return zv::Fail(zv::Error(zv::format::Sprintf("invalid pattern %q: %s", std::string(pattern), re->error()),
                              zv::ErrorKind::kInvalidArgument)
                        .WithCause(zv::Error(re->error(), zv::ErrorKind::kInvalidArgument)));
  }
  return re;
}

std::unique_ptr<const RE2> MustCompile(std::string_view pattern, Encoding encoding) {
  auto re = Compile(pattern, encoding);
  if (!re) {
    std::fprintf(stderr, "%s\n", re.error().Text().c_str());
    std::abort();
  }
  return std::move(*re);
}

}  // namespace zv::platform::re
