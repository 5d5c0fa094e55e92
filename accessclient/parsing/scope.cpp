#include "accessclient/parsing/scope.h"

#include <algorithm>
#include <memory>

namespace zv::accessclient::parsing {
namespace {

constexpr std::string_view kUser = "applied-permissions/user";
constexpr std::string_view kAdmin = "applied-permissions/admin";
constexpr std::string_view kGroups = "applied-permissions/groups:";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

class Parser {
 public:
  // Words are consumed in a loop, not by recursion: a long claim from
  // outside must not be able to exhaust the stack.
  void Run(std::string_view text) {
    while (true) {
      text = TrimSpace(text);
      if (text.empty()) return;
      if (text.starts_with(kUser)) {
        scope_.User = true;
        text.remove_prefix(kUser.size());
      } else if (text.starts_with(kAdmin)) {
        scope_.Admin = true;
        text.remove_prefix(kAdmin.size());
      } else if (text.starts_with(kGroups)) {
        auto rest = Groups(text.substr(kGroups.size()));
        if (!rest) return;
        text = *rest;
      } else {
        const auto blank = text.find(' ');
        if (blank == std::string_view::npos) return;  // an unknown last word
        text.remove_prefix(blank);
      }
    }
  }

  std::pair<Scope, std::optional<Error>> Result() && {
    if (errors_.empty()) return {std::move(scope_), std::nullopt};
    std::string text;
    for (const auto& e : errors_) {
      if (!text.empty()) text += "; ";
      text += e.Text();
    }
    auto detail = std::make_shared<ScopeErrors>();
    detail->errors = errors_;
    return {std::move(scope_), Error(std::move(text), ErrorKind::kInvalidArgument).WithDetail(detail)};
  }

 private:
  // One groups clause; returns the text that follows it, or nullopt when it
  // took the rest of the claim.
  std::optional<std::string_view> Groups(std::string_view text) {
    text = TrimBlanks(text);
    if (text.empty()) return std::nullopt;
    if (text.size() == 1) {
      scope_.Groups.emplace_back(text);
      return std::nullopt;
    }
    if (text.front() == '"') {
      const auto close = text.find('"', 1);
      if (close == std::string_view::npos) {
        errors_.emplace_back("missing closing \" in: '" + std::string(text.substr(1)) + "'",
                             ErrorKind::kInvalidArgument);
        return std::nullopt;
      }
      List(text.substr(1, close - 1));
      return text.substr(close + 1);
    }
    const auto blank = text.find(' ');
    if (blank == std::string_view::npos) {
      List(text);
      return std::nullopt;
    }
    List(text.substr(0, blank));
    return text.substr(blank);
  }

  void List(std::string_view list) {
    std::vector<std::string_view> seen;
    bool wildcard = false;
    std::string_view rest = list;
    while (true) {
      const auto comma = rest.find(',');
      const std::string_view name = TrimSpace(rest.substr(0, comma));
      if (!name.empty() && std::find(seen.begin(), seen.end(), name) == seen.end()) {
        seen.push_back(name);
        scope_.Groups.emplace_back(name);
        if (name == "*") wildcard = true;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (wildcard && seen.size() >= 2) {
      errors_.emplace_back("invalid permission groups: '" + std::string(list) + "'", ErrorKind::kInvalidArgument);
    }
  }

  Scope scope_;
  std::vector<Error> errors_;
};

}  // namespace

std::pair<Scope, std::optional<Error>> ParseScope(std::string_view scope) {
  Parser p;
  p.Run(scope);
  return std::move(p).Result();
}

}  // namespace zv::accessclient::parsing
