#include "p2p/client/handler/proxy/proxy.h"

#include <set>
#include <string_view>

#include "p2p/common/auth/authentication.h"
#include "p2p/common/auth/http_error.h"
#include "p2p/common/util/misc.h"
#include "p2p/common/util/sanitize.h"
#include "platform/grpcutil/metadata.h"
#include "platform/http/hop_by_hop.h"
#include "platform/strings/strings.h"

namespace zv::p2p::client::handler::proxy {

namespace {

// The fields a proxy does not pass on: the hop-by-hop ones and those the
// "Connection" field names.
class HopByHop {
 public:
  explicit HopByHop(const http::Header& h) {
    for (const auto& v : h.Values("Connection")) {
      std::string_view rest = v;
      while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string_view name = platform::strings::Trim(rest.substr(0, comma), " \t");
        if (!name.empty()) named_.insert(platform::strings::ToLowerAscii(name));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    }
  }
  bool Drops(std::string_view name) const {
    if (http::IsHopByHopName(name)) return true;
    return !named_.empty() && named_.contains(platform::strings::ToLowerAscii(name));
  }

 private:
  std::set<std::string, std::less<>> named_;  // in lower case
};

std::string HostOf(const std::string& addr) {
  if (!addr.empty() && addr.front() == '[') {
    const auto end = addr.find(']');
    return end == std::string::npos ? addr : addr.substr(1, end - 1);
  }
  const auto colon = addr.rfind(':');
  return colon == std::string::npos ? addr : addr.substr(0, colon);
}

class StreamingReverseProxy final : public ReverseProxy {
 public:
  StreamingReverseProxy(std::shared_ptr<commons::log::Logger> logger, http::ClientOptions options)
      : logger_(std::move(logger)), client_(std::move(options)) {}

  void ProxyRequest(http::ResponseWriter& w, http::Request& r, const std::string& target_url) override {
    logger_->Tracefc(r.Context(), "Proxying %s to %s", DescribeForLog(r), http::RedactUrl(target_url));
    http::ClientRequest out;
    out.method = r.Method();
    out.url = target_url;
    const HopByHop hop(r.Headers());
    for (const auto& [name, value] : r.Headers()) {
      if (hop.Drops(name) || platform::strings::EqualFoldAscii(name, "host") ||
          platform::strings::EqualFoldAscii(name, "content-length")) {
        continue;
      }
      out.headers.Add(name, value);
    }
    const std::string client_ip = HostOf(r.RemoteAddr());
    const std::string prior = r.Headers().Get("X-Forwarded-For");
    out.headers.Set("X-Forwarded-For", prior.empty() ? client_ip : prior + ", " + client_ip);
    if (r.ContentLength().value_or(0) > 0 || !r.ContentLength()) {
      out.body_length = r.ContentLength();
      out.body_source = [&r](std::span<char> buf) { return r.Body().Read(buf); };
    }
    bool head_sent = false;
    auto copy_head = [&](const http::ClientResponse& head) {
      if (head_sent) return;
      head_sent = true;
      const HopByHop back_hop(head.headers);
      for (const auto& [name, value] : head.headers) {
        if (back_hop.Drops(name)) continue;
        w.Headers().Add(name, value);
      }
      w.WriteHeader(head.status);
    };
    out.sink = [&](const http::ClientResponse& head, std::string_view chunk) -> zv::Status {
      copy_head(head);
      return w.Write(chunk);
    };
    auto resp = client_.Do(r.Context(), std::move(out));
    if (!resp) {
      if (!head_sent) {
        logger_->Errorfc(r.Context(), "proxy error: %v", resp.error());
        w.WriteHeader(502);
        w.WriteHeaderNow();
      }
      return;
    }
    copy_head(*resp);
    w.WriteHeaderNow();
  }

 private:
  const std::shared_ptr<commons::log::Logger> logger_;
  const http::Client client_;
};

}  // namespace

std::string Join(std::string_view prefix, std::string_view suffix) {
  if (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  if (!suffix.empty() && suffix.front() == '/') suffix.remove_prefix(1);
  std::string out(prefix);
  out += '/';
  out += suffix;
  return out;
}

std::string AppendHttp(std::string_view address) {
  if (address.starts_with("http")) return std::string(address);
  return "http://" + std::string(address);
}

int MountResponseStatus(const std::optional<zv::Error>& err) {
  if (!err) return 200;
  return common::httperror::HttpStatusOf(*err);
}

std::string RequestUrl(const http::Request& r, std::string_view scheme) {
  std::string out(scheme);
  out += "://" + r.Host() + r.RawPath();
  if (!r.RawQuery().empty()) out += "?" + r.RawQuery();
  return out;
}

std::string DescribeForLog(const http::Request& r) {
  static const std::set<std::string> kMasked = {"authorization", "proxy-authorization", "cookie"};
  std::string out = r.Method() + " " + r.Target() + " {";
  bool first = true;
  for (const auto& [name, value] : r.Headers()) {
    if (!first) out += ", ";
    first = false;
    out += name + ": " + (kMasked.contains(platform::strings::ToLowerAscii(name)) ? std::string("***") : value);
  }
  out += "} from " + r.RemoteAddr();
  return out;
}

std::shared_ptr<ReverseProxy> NewReverseProxy(std::shared_ptr<commons::log::Logger> logger,
                                              http::ClientOptions options) {
  if (options.proxy.mode == http::ProxyOptions::Mode::kNone) options.proxy = http::ProxyOptions::FromEnvironment();
  // A pass-through may carry a large file: the whole call may last, only
  // the connection set-up is bounded tightly.
  options.timeout = std::chrono::hours(1);
  return std::make_shared<StreamingReverseProxy>(std::move(logger), std::move(options));
}

peer::download::send::SendContent ContentWriter(http::ResponseWriter& w) {
  return [&w](std::string_view content, std::int64_t file_size) -> zv::Status {
    if (file_size > 0 && !w.Committed()) w.Headers().Set("Content-Length", std::to_string(file_size));
    return w.Write(content);
  };
}

zv::Context DownloadContext(service::KeyService& keys, const std::string& path_token,
                            const std::string& package_type) {
  zv::Context ctx = zv::platform::grpcutil::AppendToOutgoingMetadata(
      zv::Context::Background(), std::string(common::authentication::kUserAuthKey), path_token);
  ctx = keys.AttachTokenToContext(ctx);
  return common::packagetype::ContextWithPackageType(ctx, package_type);
}

http::Handler NewGenericProxy(GenericProxyDeps deps) {
  return [d = std::move(deps)](http::ResponseWriter& w, http::Request& r) {
    std::string path = common::sanitize::Path(r.Param("filename"));
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (r.Method() == "GET") {
      d.logger->Debugfc(r.Context(), "Processing a download for %s", path);
      auto token = d.auth->GenerateTokenForFilePath(r.Context(), path, r.Headers().Get("Authorization"));
      if (!token) {
        d.logger->Debugfc(r.Context(), "%v", token.error());
        if (common::httperror::KindOf(token.error()) != common::httperror::Kind::kNotFound) {
          w.WriteHeader(MountResponseStatus(token.error()));
          w.WriteHeaderNow();
          return;
        }
      } else {
        const zv::Context ctx = DownloadContext(*d.keys, token->token, common::packagetype::kGeneric);
        auto st = d.sender->DownloadFromPeersAndSendToClient(ctx, r.RemoteAddr(), token->path, "", ContentWriter(w));
        if (!st && !w.Written()) {
          w.WriteHeader(500);
          w.WriteHeaderNow();
        }
        return;
      }
    }
    // Pass-through to the repository server; the client's query stays out.
    d.reverse->ProxyRequest(w, r, Join(d.config->GetDepotrixUrl(), path));
  };
}

}  // namespace zv::p2p::client::handler::proxy
