#include "event/features/handlers/base/handler_base.h"

#include "platform/format/format.h"

namespace zv::event::features::handlers {

std::string FormatHandlerName(std::string_view key, std::string_view type, std::string_view target) {
  constexpr std::size_t kMaxTarget = 50;
  std::string shown(target);
  if (shown.size() > kMaxTarget) shown = shown.substr(0, kMaxTarget - 3) + "...";
  return zv::format::Sprintf("%s.%s(%s)", std::string(key), std::string(type), shown);
}

}  // namespace zv::event::features::handlers
