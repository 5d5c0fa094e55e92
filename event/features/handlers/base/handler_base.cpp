#include "event/features/handlers/base/handler_base.h"

#include "event/utils/log/log.h"
#include "platform/format/format.h"

namespace zv::event::features::handlers {

const Result<SharedEvent::Body>& SharedEvent::SharedBody(
    const std::function<Result<std::string>(const Event&)>& build) const {
  std::call_once(built_, [&] {
    auto text = build(event_);
    if (text) {
      body_ = std::make_shared<const std::string>(std::move(*text));
    } else {
      body_ = Fail(text.error());
    }
  });
  return body_;
}

std::string FormatHandlerName(std::string_view key, std::string_view type, std::string_view target) {
  constexpr std::size_t kMaxTarget = 50;
  std::string shown(target);
  if (shown.size() > kMaxTarget) shown = shown.substr(0, kMaxTarget - 3) + "...";
  // The name is in every log line of a delivery: a long key is cut too.
  return zv::format::Sprintf("%s.%s(%s)", utils::log::Loggable(key), std::string(type), shown);
}

}  // namespace zv::event::features::handlers
