#include "platform/sql/error.h"

#include <memory>

#include <fmt/format.h>

namespace zv::platform::sql {

Error DriverError(std::string_view driver, std::int64_t native, std::string_view sqlstate, std::string_view message,
                  bool connection_lost) {
  auto d = std::make_shared<DriverErrorDetail>();
  d->driver = driver;
  d->native = native;
  d->sqlstate = sqlstate;
  d->message = message;
  std::string text = fmt::format("{}: {}", driver, message);
  if (native != 0 && !sqlstate.empty()) {
    text += fmt::format(" (error {}, SQLSTATE {})", native, sqlstate);
  } else if (native != 0) {
    text += fmt::format(" (error {})", native);
  } else if (!sqlstate.empty()) {
    text += fmt::format(" (SQLSTATE {})", sqlstate);
  }
  return Error(std::move(text), connection_lost ? ErrorKind::kUnavailable : ErrorKind::kUnknown).WithDetail(std::move(d));
}

}  // namespace zv::platform::sql
