#include "platform/http/server/router.h"

#include <map>
#include <stdexcept>

#include "platform/http/url.h"

namespace zv::platform::http {

namespace router_internal {

struct Route {
  std::string pattern;
  std::vector<Middleware> middlewares;
  Handler handler;
};

struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  std::string param_name;
  std::unique_ptr<Node> catch_all;
  std::string catch_all_name;
  std::map<std::string, Route, std::less<>> routes;  // by method
};

struct Chain {
  const std::vector<Middleware>* global;
  const std::vector<Middleware>* local;
  const Handler* handler;
};

struct Step {
  const Chain* chain;
  std::size_t index;
};

void RunFrom(const Chain& chain, std::size_t i, ResponseWriter& w, Request& r);

void RunStep(const void* state, ResponseWriter& w, Request& r) {
  auto* step = static_cast<const Step*>(state);
  RunFrom(*step->chain, step->index, w, r);
}

void RunFrom(const Chain& chain, std::size_t i, ResponseWriter& w, Request& r) {
  std::size_t globals = chain.global->size();
  std::size_t total = globals + (chain.local ? chain.local->size() : 0);
  if (i >= total) {
    (*chain.handler)(w, r);
    return;
  }
  const Middleware& m = i < globals ? (*chain.global)[i] : (*chain.local)[i - globals];
  Step next{&chain, i + 1};
  m(w, r, Next(&RunStep, &next));
}

// Splits "/a/b/" into {"a", "b", ""}; "/" gives {""}.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  while (true) {
    std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

struct Match {
  const Route* route = nullptr;
  std::vector<std::pair<std::string_view, std::string>> params;  // raw values
};

// Finds a route for `method` ("" accepts any method), backtracking from
// literal segments to parameters to a catch-all. HEAD takes a GET route
// where the place has no HEAD route of its own (RFC 9110 9.3.2); the server
// sends its status and headers without the body.
bool Find(const Node& node, const std::vector<std::string_view>& segs, std::size_t i, std::string_view method,
          Match& m) {
  auto take = [&](const Node& n) -> const Route* {
    if (n.routes.empty()) return nullptr;
    if (method.empty()) return &n.routes.begin()->second;
    auto it = n.routes.find(method);
    if (it == n.routes.end() && method == "HEAD") it = n.routes.find("GET");
    return it == n.routes.end() ? nullptr : &it->second;
  };
  if (i == segs.size()) {
    m.route = take(node);
    return m.route != nullptr;
  }
  std::string_view seg = segs[i];
  if (auto it = node.statics.find(seg); it != node.statics.end()) {
    if (Find(*it->second, segs, i + 1, method, m)) return true;
  }
  if (node.param && !seg.empty()) {
    m.params.emplace_back(node.param_name, std::string(seg));
    if (Find(*node.param, segs, i + 1, method, m)) return true;
    m.params.pop_back();
  }
  if (node.catch_all) {
    if (const Route* route = take(*node.catch_all)) {
      std::string rest;
      for (std::size_t j = i; j < segs.size(); ++j) {
        rest.push_back('/');
        rest.append(segs[j]);
      }
      m.params.emplace_back(node.catch_all_name, std::move(rest));
      m.route = route;
      return true;
    }
  }
  return false;
}

// The Location of a trailing-slash redirect for the clean path `path`, as a
// reference relative to the request (RFC 9110 10.2.2): a proxy that serves
// this under a prefix of its own ("/metadata/api-docs") keeps it, where an
// absolute path would leave it. "./" keeps a segment with a colon from being
// read as a scheme. A raw path that is not clean (repeated slashes) has no
// reliable relative form: the absolute path then.
std::string TrailingSlashLocation(std::string_view raw_path, const std::string& path) {
  const bool add = path.back() != '/';
  const std::string alt = add ? path + "/" : path.substr(0, path.size() - 1);
  if (raw_path != path) return alt;
  const std::string_view trimmed = add ? std::string_view(path) : std::string_view(alt);
  const std::string_view last = trimmed.substr(trimmed.rfind('/') + 1);
  return (add ? "./" : "../") + std::string(last) + (add ? "/" : "");
}

struct Impl {
  RouterOptions options;
  Node root;
  std::vector<Middleware> global;
  Handler not_found = [](ResponseWriter& w, Request&) {
    w.Headers().Set("Content-Type", "text/plain");
    w.WriteHeader(404);
    (void)w.Write("404 page not found");
  };
  Handler method_not_allowed = [](ResponseWriter& w, Request&) {
    w.Headers().Set("Content-Type", "text/plain");
    w.WriteHeader(405);
    (void)w.Write("405 method not allowed");
  };

  void Add(std::string_view method, const std::string& pattern, std::vector<Middleware> mws, Handler handler) {
    if (method.empty()) throw std::logic_error("http: route " + pattern + " without a method");
    if (pattern.empty() || pattern[0] != '/') throw std::logic_error("http: route pattern must begin with '/': " + pattern);
    if (!handler) throw std::logic_error("http: route " + pattern + " without a handler");
    auto segs = Segments(pattern);
    Node* node = &root;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      std::string_view seg = segs[i];
      if (!seg.empty() && seg[0] == ':') {
        std::string name(seg.substr(1));
        if (name.empty()) throw std::logic_error("http: empty parameter name in " + pattern);
        if (!node->param) {
          node->param = std::make_unique<Node>();
          node->param_name = name;
        } else if (node->param_name != name) {
          throw std::logic_error("http: parameter :" + name + " in " + pattern + " conflicts with :" + node->param_name);
        }
        node = node->param.get();
      } else if (!seg.empty() && seg[0] == '*') {
        std::string name(seg.substr(1));
        if (name.empty() || i + 1 != segs.size()) {
          throw std::logic_error("http: catch-all must be named and last in " + pattern);
        }
        if (!node->catch_all) {
          node->catch_all = std::make_unique<Node>();
          node->catch_all_name = name;
        } else if (node->catch_all_name != name) {
          throw std::logic_error("http: catch-all *" + name + " in " + pattern + " conflicts with *" + node->catch_all_name);
        }
        node = node->catch_all.get();
      } else {
        auto& child = node->statics[std::string(seg)];
        if (!child) child = std::make_unique<Node>();
        node = child.get();
      }
    }
    auto [it, inserted] = node->routes.try_emplace(std::string(method));
    if (!inserted) throw std::logic_error("http: route " + std::string(method) + " " + pattern + " registered twice");
    it->second = Route{pattern, std::move(mws), std::move(handler)};
  }

  void Serve(ResponseWriter& w, Request& r) const {
    std::string path = CleanPath(r.RawPath());
    auto segs = Segments(path);
    Match m;
    if (Find(root, segs, 0, r.Method(), m)) {
      PathParams params;
      params.reserve(m.params.size());
      for (auto& [name, raw] : m.params) {
        auto decoded = Unescape(raw, false);
        params.emplace_back(std::string(name), decoded ? std::move(*decoded) : std::move(raw));
      }
      r.SetRoute(m.route->pattern, std::move(params));
      Chain chain{&global, &m.route->middlewares, &m.route->handler};
      RunFrom(chain, 0, w, r);
      return;
    }
    if (options.redirect_trailing_slash && path != "/" && r.Method() != "CONNECT") {
      std::string alt = path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
      // "/\host" is read by browsers as "//host": never send a client there.
      bool other_host = alt.size() > 1 && alt[1] == '\\';
      Match tsr;
      if (!other_host && Find(root, Segments(alt), 0, r.Method(), tsr)) {
        std::string location = TrailingSlashLocation(r.RawPath(), path);
        if (!r.RawQuery().empty()) location += "?" + r.RawQuery();
        w.Headers().Set("Location", location);
        w.WriteHeader(r.Method() == "GET" || r.Method() == "HEAD" ? 301 : 307);
        return;
      }
    }
    Match any;
    if (options.method_not_allowed && Find(root, segs, 0, "", any)) {
      std::string allow = AllowedMethods(segs);
      Chain chain{&global, nullptr, &method_not_allowed};
      w.Headers().Set("Allow", allow);
      RunFrom(chain, 0, w, r);
      return;
    }
    Chain chain{&global, nullptr, &not_found};
    RunFrom(chain, 0, w, r);
  }

  std::string AllowedMethods(const std::vector<std::string_view>& segs) const {
    static const char* kMethods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "CONNECT", "TRACE"};
    std::string out;
    for (const char* method : kMethods) {
      Match m;
      if (Find(root, segs, 0, method, m)) {
        if (!out.empty()) out += ", ";
        out += method;
      }
    }
    return out;
  }
};

}  // namespace router_internal

std::string JoinPaths(std::string_view prefix, std::string_view relative) {
  if (relative.empty()) return prefix.empty() ? std::string("/") : std::string(prefix);
  std::string joined = CleanPath(std::string(prefix) + "/" + std::string(relative));
  if (relative.back() != '/' && joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

void RouteGroup::Handle(std::string_view method, std::string_view pattern, Handler handler) {
  impl_->Add(method, JoinPaths(prefix_, pattern), middlewares_, std::move(handler));
}

RouteGroup RouteGroup::SubGroup(std::string_view prefix, std::vector<Middleware> middlewares) const {
  std::vector<Middleware> all = middlewares_;
  for (auto& m : middlewares) all.push_back(std::move(m));
  return RouteGroup(impl_, JoinPaths(prefix_, prefix), std::move(all));
}

Router::Router(RouterOptions options) : impl_(std::make_shared<router_internal::Impl>()) { impl_->options = options; }

void Router::Use(Middleware middleware) { impl_->global.push_back(std::move(middleware)); }

void Router::Handle(std::string_view method, std::string_view pattern, Handler handler) {
  Root().Handle(method, pattern, std::move(handler));
}

void Router::SetNotFound(Handler handler) { impl_->not_found = std::move(handler); }
void Router::SetMethodNotAllowed(Handler handler) { impl_->method_not_allowed = std::move(handler); }

void Router::Serve(ResponseWriter& w, Request& r) const { impl_->Serve(w, r); }

Handler Router::AsHandler() const {
  return [impl = impl_](ResponseWriter& w, Request& r) { impl->Serve(w, r); };
}

}  // namespace zv::platform::http
