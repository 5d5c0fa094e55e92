// A route group of the REST server that notes the full pattern of every
// route added through it or the groups made from it, so that the server
// knows its routes once they are mounted (the APM transaction names are
// made from them).
//
// Cheap to copy; the copies and sub-groups note into one list. Routes are
// mounted before serving, from one thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/server/router.h"

namespace zv::event::utils::routes {

class RouteGroup {
 public:
  // Notes into a list of its own. Implicit, so that a caller (a test) may
  // hand a plain group to a feature.
  RouteGroup(platform::http::RouteGroup group);  // NOLINT(google-explicit-constructor)

  void Handle(std::string_view method, std::string_view pattern, platform::http::Handler handler);
  // A middleware for the routes added from now on.
  void Use(platform::http::Middleware middleware) { group_.Use(std::move(middleware)); }
  // A sub-group, as platform::http::RouteGroup::Group makes one.
  template <class... M>
  RouteGroup Group(std::string_view prefix, M&&... middlewares) const {
    return RouteGroup(group_.Group(prefix, std::forward<M>(middlewares)...), patterns_);
  }
  const std::string& Prefix() const { return group_.Prefix(); }
  // The plain group, for a table that mounts its routes itself; Note then
  // records what it mounted.
  const platform::http::RouteGroup& Plain() const { return group_; }
  void Note(std::string_view pattern);
  // Every pattern added so far, in the order added.
  const std::vector<std::string>& Patterns() const { return *patterns_; }

 private:
  RouteGroup(platform::http::RouteGroup group, std::shared_ptr<std::vector<std::string>> patterns)
      : group_(std::move(group)), patterns_(std::move(patterns)) {}

  platform::http::RouteGroup group_;
  std::shared_ptr<std::vector<std::string>> patterns_;
};

}  // namespace zv::event::utils::routes
