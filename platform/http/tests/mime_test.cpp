#include "platform/http/mime.h"

#include <gtest/gtest.h>

namespace zv::platform::http {
namespace {

TEST(MimeTest, TypeByTheLastExtensionOfTheBaseName) {
  const struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"v1/index.yaml", "application/yaml"},
      {"swagger-ui-bundle.js", "text/javascript; charset=utf-8"},
      {"bundle.ZIP", "application/zip"},
      {"archive.tar.gz", "application/gzip"},
      {"favicon-16x16.png", "image/png"},
      {"README", ""},
      {"dir.d/README", ""},
      {"file.unknown", ""},
      {"trailing.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TypeByExtension(c.name), c.want);
  }
}

}  // namespace
}  // namespace zv::platform::http
