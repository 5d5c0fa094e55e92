// The internal routes of an entry point: templates of path segments.

#include <algorithm>

#include "platform/gantry/server.h"
#include "platform/strings/strings.h"

namespace zv::platform::gantry {

namespace {

std::vector<std::string> SplitPath(std::string_view path) { return strings::Split(path, '/'); }

}  // namespace

void InternalRouter::Handle(std::vector<std::string> methods, std::string path, ApiHandler handler, bool slow) {
  routes_.push_back(Entry{std::move(methods), SplitPath(path), std::move(handler), slow});
}

InternalRouter::Found InternalRouter::Find(std::string_view method, std::string_view path) const {
  Found found;
  std::vector<std::string> segs = SplitPath(path);
  for (const Entry& e : routes_) {
    if (e.segments.size() != segs.size()) continue;
    std::map<std::string, std::string> params;
    bool ok = true;
    for (size_t i = 0; i < segs.size() && ok; ++i) {
      const std::string& t = e.segments[i];
      if (t.size() > 2 && t.front() == '{' && t.back() == '}') {
        if (segs[i].empty()) ok = false;
        else params[t.substr(1, t.size() - 2)] = segs[i];
      } else {
        ok = t == segs[i];
      }
    }
    if (!ok) continue;
    auto serves = [&e](std::string_view m) { return std::find(e.methods.begin(), e.methods.end(), m) != e.methods.end(); };
    // A GET route answers HEAD too (RFC 9110 9.3.2); the body is left out where the answer is written.
    bool method_ok = serves(method) || (method == "HEAD" && serves("GET"));
    if (!method_ok) {
      found.method_mismatch = true;
      continue;
    }
    found.handler = &e.handler;
    found.slow = e.slow;
    found.method_mismatch = false;
    found.params = std::move(params);
    return found;
  }
  return found;
}

}  // namespace zv::platform::gantry
