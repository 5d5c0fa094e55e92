#pragma once

// Compiled routing rules. A RouteTable is built once per applied
// configuration and is immutable afterwards, so any number of threads may
// match against it at the same time.
//
// Frontends are indexed per entry point in a byte trie keyed by the literal
// prefix of their path rule (the text before the first "{"), so a lookup only
// tests the frontends whose literal prefix the request path starts with, best
// rank first. Rank: priority (or, without one, the summed length of the rule
// texts) descending, then frontend name ascending.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/fields.hpp>

#include "platform/core/result.h"
#include "platform/gantry/dynamic.h"

namespace re2 {
class RE2;
}

namespace zv::platform::gantry {

// What the rules look at in a request.
struct RequestView {
  std::string_view method;
  std::string_view path;  // the target without its query
  std::string_view host;  // the Host header, port included
  const boost::beast::http::fields* headers = nullptr;
};

class Rule;

// One frontend made ready for matching and forwarding.
struct CompiledFrontend {
  std::string name;
  std::string backend;
  int rank_priority = 0;
  uint32_t rank = 0;  // position in the global rank order
  bool pass_host_header = true;
  std::vector<std::unique_ptr<Rule>> rules;
  // Forwarding rewrites, applied in this order.
  const Rule* strip = nullptr;  // PathStrip / PathPrefixStrip
  std::shared_ptr<const re2::RE2> replace_re;
  std::string replace_with;  // RE2 rewrite text ("\\1")
  std::string add_prefix;
  std::vector<std::pair<std::string, std::string>> set_headers;
  std::vector<std::string> remove_headers;
  std::vector<std::pair<std::string, std::string>> set_response_headers;
  std::vector<std::string> remove_response_headers;

  CompiledFrontend();
  ~CompiledFrontend();
  CompiledFrontend(CompiledFrontend&&) noexcept;
  CompiledFrontend& operator=(CompiledFrontend&&) noexcept;
};

// The outcome of a successful match.
struct RouteMatch {
  const CompiledFrontend* frontend = nullptr;
  bool rewritten = false;        // `path` holds the forwarded path
  std::string path;              // forwarded path, when rewritten
  std::string forwarded_prefix;  // stripped prefix (X-Forwarded-Prefix), empty when none
  bool replaced = false;         // ReplacePathRegex applied (X-Replaced-Path = original)
};

// Compiles one frontend. An unknown keyword or a bad regular expression is an
// error that names the rule.
zv::Result<CompiledFrontend> CompileFrontend(const std::string& name, const Frontend& frontend);

class RouteTable {
 public:
  // Builds the table. Frontends whose backend is missing or whose rules do
  // not compile are left out and reported through `warn`. Frontends without
  // entry points listen on `default_entry_points`.
  static std::shared_ptr<const RouteTable> Build(const Configuration& config,
                                                 const std::vector<std::string>& default_entry_points,
                                                 const std::function<void(std::string_view)>& warn);

  // Index of an entry point in this table, or -1 when no frontend uses it.
  int EntryPointIndex(std::string_view name) const;

  // The best-ranked frontend of the entry point that matches, with the
  // forwarded path; false when none matches.
  bool Match(int entry_point, const RequestView& request, RouteMatch& out) const;

  const std::vector<CompiledFrontend>& frontends() const { return frontends_; }

 private:
  struct Node {
    std::vector<std::pair<char, uint32_t>> children;  // sorted by byte
    std::vector<uint32_t> frontends;                  // rank order
  };
  struct Trie {
    std::string entry_point;
    std::vector<Node> nodes;
  };
  void Insert(Trie& trie, std::string_view key, uint32_t frontend);

  std::vector<CompiledFrontend> frontends_;  // in rank order
  std::vector<Trie> tries_;
};

// Path template ("/a/{name:re}/b", "{name}" meaning one segment) as an RE2
// pattern without anchors. Exposed for tests.
std::string PathTemplateToRegex(std::string_view tmpl);

}  // namespace zv::platform::gantry
