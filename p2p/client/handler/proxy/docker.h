// The container-registry proxy: the routes "/v2/*any", "/token/*any" and
// "/depotrix/*any" rewritten towards the repository server by the
// configured rules; a GET of a layer blob becomes a peer-to-peer download,
// everything else is passed through. Built once, read-only afterwards.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "p2p/client/handler/proxy/proxy.h"

namespace zv::p2p::client::handler::proxy {

// One compiled rewrite rule.
struct Translator {
  std::shared_ptr<const RE2> regExp;
  std::string pattern;
};
// Compiles the rules in order; an expression that does not compile is an
// error quoting it and the parser's complaint.
zv::Result<std::vector<Translator>> CompileRules(const std::vector<config::RawTranslator>& raw);
// The replacement text for one match: "$1", "$name", "${1}", "${name}"
// name a group (a name runs over letters, digits and underscores; an
// unknown group gives nothing), "$$" is a dollar sign.
std::string Expand(const RE2& re, std::string_view tmpl, const std::vector<std::string_view>& groups);
// Every match of `re` in `text` replaced by the expansion of `tmpl`.
std::string ReplaceAll(const RE2& re, std::string_view text, std::string_view tmpl);
// The first rule that matches anywhere rewrites `url`; none: unchanged.
std::string Translate(const std::vector<Translator>& rules, const std::string& url);
// The blob name ("sha256__<hex>", sanitised) and repository key of a
// rewritten blob path.
std::pair<std::string, std::string> ExtractBlobNameAndRepoKey(const std::string& path);
// True for a GET path of a layer blob.
bool IsBlobPath(const std::string& path);

// The handler of the three routes; an error for a repository URL that does
// not parse or a rule that does not compile.
zv::Result<http::Handler> NewDockerProxy(GenericProxyDeps deps);

}  // namespace zv::p2p::client::handler::proxy
