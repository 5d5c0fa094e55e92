// Router: method and path-template routing with groups and middlewares.
//
// Patterns are absolute paths whose segments are literal text, ":name" (one
// non-empty segment) or, as the last segment, "*name" (the rest of the path,
// given with its leading "/"). Routes are matched against the raw, still
// escaped request path after repeated slashes and dot segments are cleaned
// out; parameter values are decoded after the match, so "%2F" arrives inside
// one parameter. Literal segments win over parameters, parameters over a
// catch-all.
//
// HEAD is served by the GET route of the path unless a HEAD route is
// registered there; the server sends the status and headers (with the
// Content-Length of the body the handler wrote) without the body.
//
// Unmatched requests: when the path with a trailing slash added or removed
// has a route for the method, the client is redirected there (301 for GET
// and HEAD, 307 otherwise) without any middleware, with a Location relative
// to the request ("./docs/", "../docs") that keeps the query, so that a
// proxy in front under a path prefix of its own keeps the client under it;
// when the path has routes for other
// methods only, the answer is 405 "405 method not allowed" with "Allow";
// otherwise 404 "404 page not found". Both pass the global middlewares.
//
// Register every route and middleware before serving; serving is then safe
// from any number of threads. Registration errors (a route twice, two
// parameter names at one place) are programming errors and throw
// std::logic_error.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/server/handler.h"

namespace zv::platform::http {

struct RouterOptions {
  // Redirect a path that differs from a route only by a trailing slash.
  bool redirect_trailing_slash = true;
  // Answer 405 (instead of 404) when the path exists under other methods.
  bool method_not_allowed = true;
};

namespace router_internal {
struct Impl;
}

// Routes under a common prefix sharing middlewares. Cheap to copy.
class RouteGroup {
 public:
  // Adds a route; `pattern` is joined to the group's prefix ("graphiql" in
  // group "/query" is "/query/graphiql").
  void Handle(std::string_view method, std::string_view pattern, Handler handler);
  // Adds a middleware for the routes this group registers from now on.
  void Use(Middleware middleware) { middlewares_.push_back(std::move(middleware)); }
  // A sub-group: prefix joined to this one, this group's middlewares first.
  template <class... M>
  RouteGroup Group(std::string_view prefix, M&&... middlewares) const {
    return SubGroup(prefix, std::vector<Middleware>{Middleware(std::forward<M>(middlewares))...});
  }
  RouteGroup SubGroup(std::string_view prefix, std::vector<Middleware> middlewares) const;
  const std::string& Prefix() const { return prefix_; }

 private:
  friend class Router;
  RouteGroup(std::shared_ptr<router_internal::Impl> impl, std::string prefix, std::vector<Middleware> mws)
      : impl_(std::move(impl)), prefix_(std::move(prefix)), middlewares_(std::move(mws)) {}
  std::shared_ptr<router_internal::Impl> impl_;
  std::string prefix_;
  std::vector<Middleware> middlewares_;
};

class Router {
 public:
  explicit Router(RouterOptions options = {});

  // Adds a global middleware: it runs for every request that is not
  // redirected, in the order added, before the groups' middlewares, and also
  // for the 404 and 405 answers.
  void Use(Middleware middleware);
  void Handle(std::string_view method, std::string_view pattern, Handler handler);
  template <class... M>
  RouteGroup Group(std::string_view prefix, M&&... middlewares) const {
    return Root().SubGroup(prefix, std::vector<Middleware>{Middleware(std::forward<M>(middlewares))...});
  }
  // Replaces the answers for unmatched paths and methods.
  void SetNotFound(Handler handler);
  void SetMethodNotAllowed(Handler handler);

  // Routes one request.
  void Serve(ResponseWriter& w, Request& r) const;
  // A handler for the server that shares this router's table.
  Handler AsHandler() const;

 private:
  RouteGroup Root() const { return RouteGroup(impl_, "", {}); }
  std::shared_ptr<router_internal::Impl> impl_;
};

// Joins a group prefix and a relative pattern as routes are joined.
std::string JoinPaths(std::string_view prefix, std::string_view relative);

}  // namespace zv::platform::http
