#include "p2p/client/handler/proxy/docker.h"

#include <cctype>

#include "p2p/common/auth/http_error.h"
#include "p2p/common/util/misc.h"
#include "p2p/common/util/sanitize.h"
#include "platform/re/re.h"

namespace zv::p2p::client::handler::proxy {

namespace {

bool NameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// "scheme://host" and the rest ("/path?query") of an absolute URL.
std::optional<std::pair<std::string, std::string>> SplitUrl(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos || scheme == 0) return std::nullopt;
  for (std::size_t i = 0; i < scheme; ++i) {
    const char c = url[i];
    if (!std::isalpha(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  const auto path = url.find_first_of("/?", scheme + 3);
  std::string origin = url.substr(0, path);
  std::string rest = path == std::string::npos ? "/" : url.substr(path);
  if (rest.front() == '?') rest = "/" + rest;
  for (char c : origin + rest) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return std::nullopt;
  }
  return std::make_pair(std::move(origin), std::move(rest));
}

}  // namespace

zv::Result<std::vector<Translator>> CompileRules(const std::vector<config::RawTranslator>& raw) {
  std::vector<Translator> out;
  for (const auto& r : raw) {
    auto re = zv::platform::re::Compile(r.From);
    if (!re) return zv::Fail(re.error());
    out.push_back({std::shared_ptr<const RE2>(std::move(*re)), r.To});
  }
  return out;
}

std::string Expand(const RE2& re, std::string_view tmpl, const std::vector<std::string_view>& groups) {
  std::string out;
  auto group = [&](std::string_view name) -> std::string_view {
    if (name.empty()) return {};
    bool digits = true;
    for (char c : name) digits = digits && std::isdigit(static_cast<unsigned char>(c)) != 0;
    if (digits) {
      if (name.size() > 6) return {};
      const auto n = static_cast<std::size_t>(std::stoul(std::string(name)));
      return n < groups.size() ? groups[n] : std::string_view();
    }
    const auto& named = re.NamedCapturingGroups();
    auto it = named.find(std::string(name));
    if (it == named.end() || static_cast<std::size_t>(it->second) >= groups.size()) return {};
    return groups[static_cast<std::size_t>(it->second)];
  };
  for (std::size_t i = 0; i < tmpl.size();) {
    if (tmpl[i] != '$' || i + 1 == tmpl.size()) {
      out += tmpl[i++];
      continue;
    }
    if (tmpl[i + 1] == '$') {
      out += '$';
      i += 2;
      continue;
    }
    if (tmpl[i + 1] == '{') {
      const auto close = tmpl.find('}', i + 2);
      std::string_view name = close == std::string_view::npos ? std::string_view() : tmpl.substr(i + 2, close - i - 2);
      bool valid = !name.empty();
      for (char c : name) valid = valid && NameChar(c);
      if (!valid) {
        out += tmpl[i++];
        continue;
      }
      out += group(name);
      i = close + 1;
      continue;
    }
    std::size_t end = i + 1;
    while (end < tmpl.size() && NameChar(tmpl[end])) ++end;
    if (end == i + 1) {
      out += tmpl[i++];
      continue;
    }
    out += group(tmpl.substr(i + 1, end - i - 1));
    i = end;
  }
  return out;
}

std::string ReplaceAll(const RE2& re, std::string_view text, std::string_view tmpl) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> pieces(static_cast<std::size_t>(n));
  std::vector<std::string_view> groups(static_cast<std::size_t>(n));
  std::string out;
  std::size_t pos = 0;  // first byte not yet copied
  std::size_t search = 0;
  std::optional<std::size_t> last_match_end;
  while (search <= text.size()) {
    if (!re.Match(re2::StringPiece(text.data(), text.size()), search, text.size(), RE2::UNANCHORED, pieces.data(), n)) {
      break;
    }
    for (std::size_t g = 0; g < pieces.size(); ++g) groups[g] = std::string_view(pieces[g].data(), pieces[g].size());
    const std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
    const std::size_t end = start + groups[0].size();
    // An empty match right after the previous match is not a new one.
    if (!(groups[0].empty() && last_match_end && *last_match_end == start)) {
      out.append(text.substr(pos, start - pos));
      out += Expand(re, tmpl, groups);
      pos = end;
      last_match_end = end;
    }
    search = end > search ? end : search + 1;
  }
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

std::string Translate(const std::vector<Translator>& rules, const std::string& url) {
  for (const auto& r : rules) {
    if (RE2::PartialMatch(url, *r.regExp)) return ReplaceAll(*r.regExp, url, r.pattern);
  }
  return url;
}

bool IsBlobPath(const std::string& path) {
  static const auto re = zv::platform::re::MustCompile(".*/v2/.*/blobs/sha256:.*");
  return RE2::PartialMatch(path, *re);
}

std::pair<std::string, std::string> ExtractBlobNameAndRepoKey(const std::string& path) {
  std::string name = common::sanitize::Path(path.substr(path.rfind('/') + 1));
  if (auto at = name.find("sha256:"); at != std::string::npos) name.replace(at, 7, "sha256__");
  auto segment_after = [&](std::string_view prefix) {
    const std::string rest = path.substr(prefix.size());
    return rest.substr(0, rest.find('/'));
  };
  std::string key;
  if (path.starts_with("/depotrix/api/docker/")) {
    key = segment_after("/depotrix/api/docker/");
  } else if (path.starts_with("/v2/")) {
    key = segment_after("/v2/");
  }
  return {name, key};
}

zv::Result<http::Handler> NewDockerProxy(GenericProxyDeps deps) {
  auto base = SplitUrl(deps.config->GetDepotrixUrl());
  if (!base) return zv::Fail(zv::Error("Failed to init docker proxy " + deps.config->GetDepotrixUrl()));
  auto rules = CompileRules(deps.config->GetRewrite());
  if (!rules) return zv::Fail(rules.error());
  return http::Handler([d = std::move(deps), origin = base->first, rules = std::move(*rules)](http::ResponseWriter& w,
                                                                                              http::Request& r) {
    const std::string scheme = d.config->GetHttp() ? "http" : "https";
    const std::string arrived = RequestUrl(r, scheme);
    auto rewritten = SplitUrl(Translate(rules, arrived));
    if (!rewritten) {
      d.logger->Errorfc(r.Context(), "Error rewriting url %+v", zv::Error("the rewritten URL does not parse"));
      w.WriteHeader(500);
      w.WriteHeaderNow();
      return;
    }
    const std::string target = origin + rewritten->second;
    const std::string path = rewritten->second.substr(0, rewritten->second.find('?'));
    d.logger->Tracefc(r.Context(), "Rewrite request from %v, to %v", arrived, http::RedactUrl(target));
    if (r.Method() == "GET" && IsBlobPath(path)) {
      const auto [blob, repo_key] = ExtractBlobNameAndRepoKey(path);
      auto token = d.auth->GenerateTokenForBlob(r.Context(), repo_key, blob, r.Headers().Get("Authorization"));
      std::optional<zv::Error> failed;
      if (!token) {
        d.logger->Debugfc(r.Context(), "Error when generating token for repoKey: %s and and blob: %s ", repo_key, blob);
        failed = token.error();
      } else {
        const zv::Context ctx = DownloadContext(*d.keys, token->token, common::packagetype::kDocker);
        auto st = d.sender->DownloadFromPeersAndSendToClient(ctx, r.RemoteAddr(), token->path, "", ContentWriter(w));
        if (st) return;
        failed = st.error();
      }
      d.logger->Warningfc(r.Context(), "Get blob request failed %v", *failed);
      if (common::httperror::KindOf(*failed) != common::httperror::Kind::kNotFound || w.Written()) {
        if (!w.Written()) {
          w.WriteHeader(token ? 500 : MountResponseStatus(*failed));
          w.WriteHeaderNow();
        }
        return;
      }
    }
    d.reverse->ProxyRequest(w, r, target);
  });
}

}  // namespace zv::p2p::client::handler::proxy
