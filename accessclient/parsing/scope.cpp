#include "accessclient/parsing/scope.h"

#include <algorithm>

#include "platform/strings/strings.h"

namespace zv::accessclient::parsing {
namespace {

constexpr std::string_view kUser = "applied-permissions/user";
constexpr std::string_view kAdmin = "applied-permissions/admin";
constexpr std::string_view kGroups = "applied-permissions/groups:";

using platform::strings::TrimSpace;

class Parser {
 public:
  // Words are consumed in a loop, not by recursion: a long claim from
  // outside must not be able to exhaust the stack.
  void Run(std::string_view text) {
    while (!error_) {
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

  std::pair<Scope, std::optional<Error>> Result() && { return {std::move(scope_), std::move(error_)}; }

 private:
  // One groups clause; returns the text that follows it, or nullopt when it
  // took the rest of the claim.
  std::optional<std::string_view> Groups(std::string_view text) {
    text = platform::strings::Trim(text, " ");
    if (text.empty()) return std::nullopt;
    if (text.size() == 1) {
      scope_.Groups.emplace_back(text);
      return std::nullopt;
    }
    if (text.front() == '"') {
      const auto close = text.find('"', 1);
      if (close == std::string_view::npos) {
        error_ = Error("missing closing \" in: '" + std::string(text.substr(1)) + "'", ErrorKind::kInvalidArgument);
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
      error_ = Error("invalid permission groups: '" + std::string(list) + "'", ErrorKind::kInvalidArgument);
    }
  }

  Scope scope_;
  // The first malformed entry; nothing after it is read, so no group or
  // flag found past a failure reaches the caller.
  std::optional<Error> error_;
};

}  // namespace

std::pair<Scope, std::optional<Error>> ParseScope(std::string_view scope) {
  Parser p;
  p.Run(scope);
  return std::move(p).Result();
}

}  // namespace zv::accessclient::parsing
