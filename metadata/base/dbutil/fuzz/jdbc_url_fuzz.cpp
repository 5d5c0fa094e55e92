// The first byte picks the database type; the rest is the configured URL.
#include <cstddef>
#include <cstdint>
#include <string>

#include "commons/log/default_logger.h"
#include "metadata/base/dbutil/dbutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zv::metadata::model::DatabaseType;
  if (size == 0) return 0;
  static const auto logger = zv::commons::log::NewDefaultLogger(
      std::make_shared<zv::commons::log::LineLogger>([](std::string_view) {}));
  const auto type = static_cast<DatabaseType>(data[0] % 7);
  const std::string url(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)zv::metadata::base::dbutil::ToDriverURL(zv::Context::Background(), *logger, type, "u", "p", url);
  (void)zv::metadata::model::ToSafeString(url, type);
  return 0;
}
