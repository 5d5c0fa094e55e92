#include "event/utils/routes/routes.h"

namespace zv::event::utils::routes {

RouteGroup::RouteGroup(platform::http::RouteGroup group)
    : group_(std::move(group)), patterns_(std::make_shared<std::vector<std::string>>()) {}

void RouteGroup::Handle(std::string_view method, std::string_view pattern, platform::http::Handler handler) {
  group_.Handle(method, pattern, std::move(handler));
  Note(pattern);
}

void RouteGroup::Note(std::string_view pattern) { patterns_->push_back(platform::http::JoinPaths(group_.Prefix(), pattern)); }

}  // namespace zv::event::utils::routes
