#include "platform/gantry/rules.h"

#include <algorithm>
#include <map>

#include <re2/re2.h>

#include "platform/re/re.h"
#include "platform/strings/strings.h"

namespace zv::platform::gantry {

namespace {

using strings::EqualFoldAscii;
using strings::TrimSpace;


// Splits at `sep` outside braces, so a regex such as "a{1,3}" stays whole.
std::vector<std::string_view> SplitOutsideBraces(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '{') ++depth;
    else if (s[i] == '}' && depth > 0) --depth;
    else if (s[i] == sep && depth == 0) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(s.substr(start));
  return out;
}

zv::Error RuleError(std::string_view rule, std::string_view why) {
  return zv::Error("error parsing rule: '" + std::string(rule) + "': " + std::string(why),
                   zv::ErrorKind::kInvalidArgument);
}

// `pattern` compiled, or the rule's error with RE2's reason.
zv::Result<std::unique_ptr<const RE2>> CompileIn(std::string_view rule, const std::string& pattern) {
  auto compiled = re::Compile(pattern);
  if (!compiled) return zv::Fail(RuleError(rule, compiled.error().Root().Text()));
  return compiled;
}

// Go-style "$1" / "${1}" replacement to RE2's "\1"; other backslashes literal.
std::string ToRe2Rewrite(std::string_view repl) {
  std::string out;
  for (size_t i = 0; i < repl.size(); ++i) {
    char c = repl[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '$' && i + 1 < repl.size() && std::isdigit(static_cast<unsigned char>(repl[i + 1]))) {
      out += '\\';
      out += repl[++i];
    } else if (c == '$' && i + 3 < repl.size() && repl[i + 1] == '{' &&
               std::isdigit(static_cast<unsigned char>(repl[i + 2])) && repl[i + 3] == '}') {
      out += '\\';
      out += repl[i + 2];
      i += 3;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

class Rule {
 public:
  enum class Kind { kPath, kPathPrefix, kHeaders, kHeadersRegexp, kHost, kMethod };
  struct Alt {
    std::string literal;  // whole text when `re` is null, else the literal prefix
    std::unique_ptr<const RE2> re;
  };

  Kind kind = Kind::kPath;
  bool strip = false;
  std::vector<Alt> alts;
  std::string header;
  std::string value;
  std::unique_ptr<const RE2> value_re;

  // For path rules `*matched` receives the length of the matched prefix.
  bool Match(const RequestView& r, size_t* matched) const {
    switch (kind) {
      case Kind::kPath:
        for (const Alt& a : alts) {
          if (!a.re ? r.path == a.literal
                    : (r.path.starts_with(a.literal) && RE2::FullMatch(r.path, *a.re))) {
            *matched = r.path.size();
            return true;
          }
        }
        return false;
      case Kind::kPathPrefix:
        for (const Alt& a : alts) {
          if (!r.path.starts_with(a.literal)) continue;
          if (!a.re) {
            *matched = a.literal.size();
            return true;
          }
          absl_string_view m;
          if (a.re->Match(r.path, 0, r.path.size(), RE2::ANCHOR_START, &m, 1)) {
            *matched = m.size();
            return true;
          }
        }
        return false;
      case Kind::kHeaders:
      case Kind::kHeadersRegexp: {
        if (!r.headers) return false;
        auto range = r.headers->equal_range(header);
        for (auto it = range.first; it != range.second; ++it) {
          std::string_view v(it->value().data(), it->value().size());
          if (kind == Kind::kHeaders ? v == value : RE2::PartialMatch(v, *value_re)) return true;
        }
        return false;
      }
      case Kind::kHost: {
        std::string_view host = r.host;
        if (!host.empty() && host.front() != '[') {
          if (auto colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
        }
        for (const Alt& a : alts) {
          if (EqualFoldAscii(host, a.literal)) return true;
        }
        return false;
      }
      case Kind::kMethod:
        for (const Alt& a : alts) {
          if (EqualFoldAscii(r.method, a.literal)) return true;
        }
        return false;
    }
    return false;
  }

 private:
  // RE2's StringPiece type differs across versions; keep it local.
  using absl_string_view = re2::StringPiece;
};

std::string PathTemplateToRegex(std::string_view tmpl) {
  std::string out;
  size_t i = 0;
  while (i < tmpl.size()) {
    size_t open = tmpl.find('{', i);
    if (open == std::string_view::npos) {
      out += RE2::QuoteMeta(tmpl.substr(i));
      break;
    }
    out += RE2::QuoteMeta(tmpl.substr(i, open - i));
    // Find the matching brace; the regex may hold braces of its own.
    int depth = 0;
    size_t close = open;
    for (; close < tmpl.size(); ++close) {
      if (tmpl[close] == '{') ++depth;
      else if (tmpl[close] == '}' && --depth == 0) break;
    }
    std::string_view var = tmpl.substr(open + 1, close - open - 1);
    size_t colon = var.find(':');
    if (colon == std::string_view::npos) {
      out += "[^/]+";
    } else {
      out += "(?:";
      out += var.substr(colon + 1);
      out += ")";
    }
    i = close == tmpl.size() ? close : close + 1;
  }
  return out;
}

CompiledFrontend::CompiledFrontend() = default;
CompiledFrontend::~CompiledFrontend() = default;
CompiledFrontend::CompiledFrontend(CompiledFrontend&&) noexcept = default;
CompiledFrontend& CompiledFrontend::operator=(CompiledFrontend&&) noexcept = default;

namespace {

// The literal text every match must start with: the template up to its
// first variable, continued through variables whose pattern is plain text
// ("{part0:metadata}"), which is how generated route files spell literals.
std::string LiteralPrefix(std::string_view p) {
  std::string out;
  size_t i = 0;
  while (i < p.size()) {
    if (p[i] != '{') {
      out += p[i++];
      continue;
    }
    size_t close = p.find('}', i);
    if (close == std::string_view::npos) break;
    std::string_view var = p.substr(i + 1, close - i - 1);
    size_t colon = var.find(':');
    if (colon == std::string_view::npos) break;
    std::string_view re = var.substr(colon + 1);
    bool plain = !re.empty() && std::all_of(re.begin(), re.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '/';
    });
    if (!plain) break;
    out += re;
    i = close + 1;
  }
  return out;
}

zv::Status CompilePathAlts(std::string_view rule, std::string_view arg, bool prefix, Rule& out) {
  for (std::string_view raw : SplitOutsideBraces(arg, ',')) {
    std::string_view p = TrimSpace(raw);
    if (p.empty()) return zv::Fail(RuleError(rule, "empty path"));
    Rule::Alt alt;
    size_t brace = p.find('{');
    if (brace == std::string_view::npos) {
      alt.literal = std::string(p);
    } else {
      if (p.find('}', brace) == std::string_view::npos) return zv::Fail(RuleError(rule, "unbalanced braces"));
      alt.literal = LiteralPrefix(p);
      auto re = CompileIn(rule, PathTemplateToRegex(p));
      if (!re) return zv::Fail(re.error());
      alt.re = std::move(*re);
    }
    out.alts.push_back(std::move(alt));
  }
  (void)prefix;
  return zv::Ok();
}

}  // namespace

zv::Result<CompiledFrontend> CompileFrontend(const std::string& name, const Frontend& f) {
  CompiledFrontend cf;
  cf.name = name;
  cf.backend = f.backend;
  cf.pass_host_header = f.passHostHeader;
  int length_sum = 0;
  for (const auto& [route_name, route] : f.routes) {
    length_sum += static_cast<int>(route.rule.size());
    for (std::string_view part : SplitOutsideBraces(route.rule, ';')) {
      std::string_view text = TrimSpace(part);
      size_t colon = text.find(':');
      if (colon == std::string_view::npos) return zv::Fail(RuleError(route.rule, "missing ':'"));
      std::string_view keyword = TrimSpace(text.substr(0, colon));
      std::string_view arg = TrimSpace(text.substr(colon + 1));
      auto rule = std::make_unique<Rule>();
      if (keyword == "Path" || keyword == "PathStrip" || keyword == "PathPrefix" ||
          keyword == "PathPrefixStrip") {
        rule->kind = keyword.starts_with("PathPrefix") ? Rule::Kind::kPathPrefix : Rule::Kind::kPath;
        rule->strip = keyword.ends_with("Strip");
        if (auto st = CompilePathAlts(route.rule, arg, rule->kind == Rule::Kind::kPathPrefix, *rule); !st) {
          return zv::Fail(st.error());
        }
      } else if (keyword == "Headers" || keyword == "HeadersRegexp") {
        size_t comma = arg.find(',');
        if (comma == std::string_view::npos) return zv::Fail(RuleError(route.rule, "expected 'name,value'"));
        rule->header = std::string(TrimSpace(arg.substr(0, comma)));
        rule->value = std::string(TrimSpace(arg.substr(comma + 1)));
        if (keyword == "Headers") {
          rule->kind = Rule::Kind::kHeaders;
        } else {
          rule->kind = Rule::Kind::kHeadersRegexp;
          auto re = CompileIn(route.rule, rule->value);
          if (!re) return zv::Fail(re.error());
          rule->value_re = std::move(*re);
        }
      } else if (keyword == "Host" || keyword == "Method") {
        rule->kind = keyword == "Host" ? Rule::Kind::kHost : Rule::Kind::kMethod;
        for (std::string_view v : SplitOutsideBraces(arg, ',')) rule->alts.push_back({std::string(TrimSpace(v)), nullptr});
      } else if (keyword == "AddPrefix") {
        cf.add_prefix = std::string(arg);
        continue;
      } else if (keyword == "ReplacePathRegex") {
        size_t blank = arg.find_first_of(" \t");
        if (blank == std::string_view::npos) {
          return zv::Fail(RuleError(route.rule, "expected 'regex replacement'"));
        }
        auto re = CompileIn(route.rule, std::string(arg.substr(0, blank)));
        if (!re) return zv::Fail(re.error());
        cf.replace_re = std::move(*re);
        cf.replace_with = ToRe2Rewrite(TrimSpace(arg.substr(blank)));
        continue;
      } else {
        return zv::Fail(RuleError(route.rule, "unknown keyword '" + std::string(keyword) + "'"));
      }
      if (rule->strip) cf.strip = rule.get();
      cf.rules.push_back(std::move(rule));
    }
  }
  cf.rank_priority = f.priority != 0 ? f.priority : length_sum;
  for (const auto& [header, value] : f.customRequestHeaders) {
    if (value.empty()) cf.remove_headers.push_back(header);
    else cf.set_headers.emplace_back(header, value);
  }
  for (const auto& [header, value] : f.customResponseHeaders) {
    if (value.empty()) cf.remove_response_headers.push_back(header);
    else cf.set_response_headers.emplace_back(header, value);
  }
  return cf;
}

void RouteTable::Insert(Trie& trie, std::string_view key, uint32_t frontend) {
  uint32_t node = 0;
  for (char c : key) {
    auto& children = trie.nodes[node].children;
    auto it = std::lower_bound(children.begin(), children.end(), c,
                               [](const auto& p, char ch) { return p.first < ch; });
    if (it != children.end() && it->first == c) {
      node = it->second;
    } else {
      uint32_t next = static_cast<uint32_t>(trie.nodes.size());
      children.insert(it, {c, next});
      trie.nodes.emplace_back();  // may reallocate: `children` is not used after this
      node = next;
    }
  }
  auto& list = trie.nodes[node].frontends;
  if (list.empty() || list.back() != frontend) list.push_back(frontend);
}

std::shared_ptr<const RouteTable> RouteTable::Build(const Configuration& config,
                                                    const std::vector<std::string>& default_entry_points,
                                                    const std::function<void(std::string_view)>& warn) {
  auto table = std::shared_ptr<RouteTable>(new RouteTable());
  std::vector<std::pair<CompiledFrontend, std::vector<std::string>>> compiled;
  for (const auto& [name, f] : config.frontends) {
    if (!config.backends.contains(f.backend)) {
      if (warn) warn("Undefined backend '" + f.backend + "' for frontend " + name + ", skipping frontend");
      continue;
    }
    auto cf = CompileFrontend(name, f);
    if (!cf) {
      if (warn) warn("Error creating route for frontend " + name + ": " + cf.error().Text() + ", skipping frontend");
      continue;
    }
    compiled.emplace_back(std::move(*cf), f.entryPoints.empty() ? default_entry_points : f.entryPoints);
  }
  std::stable_sort(compiled.begin(), compiled.end(), [](const auto& a, const auto& b) {
    if (a.first.rank_priority != b.first.rank_priority) return a.first.rank_priority > b.first.rank_priority;
    return a.first.name < b.first.name;
  });
  std::map<std::string, size_t, std::less<>> trie_of;
  for (uint32_t i = 0; i < compiled.size(); ++i) {
    auto& [cf, eps] = compiled[i];
    cf.rank = i;
    // The first path rule decides where the frontend sits in the trie.
    const Rule* path_rule = nullptr;
    for (const auto& r : cf.rules) {
      if (r->kind == Rule::Kind::kPath || r->kind == Rule::Kind::kPathPrefix) {
        path_rule = r.get();
        break;
      }
    }
    for (const std::string& ep : eps) {
      auto [it, added] = trie_of.emplace(ep, table->tries_.size());
      if (added) {
        table->tries_.push_back(Trie{ep, {Node{}}});
      }
      Trie& trie = table->tries_[it->second];
      if (!path_rule) {
        table->Insert(trie, "", i);
      } else {
        for (const auto& alt : path_rule->alts) table->Insert(trie, alt.literal, i);
      }
    }
    table->frontends_.push_back(std::move(cf));
  }
  return table;
}

int RouteTable::EntryPointIndex(std::string_view name) const {
  for (size_t i = 0; i < tries_.size(); ++i) {
    if (tries_[i].entry_point == name) return static_cast<int>(i);
  }
  return -1;
}

bool RouteTable::Match(int entry_point, const RequestView& request, RouteMatch& out) const {
  if (entry_point < 0 || static_cast<size_t>(entry_point) >= tries_.size()) return false;
  const Trie& trie = tries_[entry_point];
  // Candidate lists along the path, each already in rank order.
  constexpr size_t kInline = 32;
  const std::vector<uint32_t>* inline_lists[kInline];
  std::vector<const std::vector<uint32_t>*> more;
  size_t count = 0;
  auto add = [&](const std::vector<uint32_t>& l) {
    if (l.empty()) return;
    if (count < kInline) inline_lists[count] = &l;
    else more.push_back(&l);
    ++count;
  };
  uint32_t node = 0;
  add(trie.nodes[0].frontends);
  for (char c : request.path) {
    const auto& children = trie.nodes[node].children;
    auto it = std::lower_bound(children.begin(), children.end(), c,
                               [](const auto& p, char ch) { return p.first < ch; });
    if (it == children.end() || it->first != c) break;
    node = it->second;
    add(trie.nodes[node].frontends);
  }
  auto list_at = [&](size_t i) { return i < kInline ? inline_lists[i] : more[i - kInline]; };
  size_t pos_inline[kInline] = {};
  std::vector<size_t> pos_more(more.size(), 0);
  auto pos_at = [&](size_t i) -> size_t& { return i < kInline ? pos_inline[i] : pos_more[i - kInline]; };

  while (true) {
    // Smallest rank among the heads of all lists.
    size_t best_list = count;
    uint32_t best = UINT32_MAX;
    for (size_t i = 0; i < count; ++i) {
      const auto& l = *list_at(i);
      size_t p = pos_at(i);
      if (p < l.size() && l[p] < best) {
        best = l[p];
        best_list = i;
      }
    }
    if (best_list == count) return false;
    ++pos_at(best_list);
    const CompiledFrontend& f = frontends_[best];
    size_t strip_len = 0;
    bool ok = true;
    for (const auto& rule : f.rules) {
      size_t len = 0;
      if (!rule->Match(request, &len)) {
        ok = false;
        break;
      }
      if (rule.get() == f.strip) strip_len = len;
    }
    if (!ok) continue;

    out.frontend = &f;
    out.rewritten = false;
    out.replaced = false;
    out.forwarded_prefix.clear();
    if (f.strip) {
      out.forwarded_prefix.assign(request.path.substr(0, strip_len));
      std::string_view rest = request.path.substr(strip_len);
      out.path.clear();
      if (rest.empty() || rest.front() != '/') out.path += '/';
      out.path += rest;
      out.rewritten = true;
    }
    if (f.replace_re) {
      std::string current = out.rewritten ? out.path : std::string(request.path);
      if (RE2::PartialMatch(current, *f.replace_re)) {
        RE2::GlobalReplace(&current, *f.replace_re, f.replace_with);
        out.path = std::move(current);
        out.rewritten = true;
        out.replaced = true;
      }
    }
    if (!f.add_prefix.empty()) {
      std::string current = out.rewritten ? out.path : std::string(request.path);
      out.path = f.add_prefix + current;
      out.rewritten = true;
    }
    return true;
  }
}

}  // namespace zv::platform::gantry
