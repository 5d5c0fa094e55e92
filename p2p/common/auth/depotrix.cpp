#include "p2p/common/auth/depotrix.h"

#include <nlohmann/json.hpp>

#include "p2p/common/auth/http_error.h"
#include "platform/format/format.h"
#include "platform/http/url.h"

namespace zv::p2p::common::depotrix {
namespace {

namespace http = zv::platform::http;
using httperror::InternalServerError;

class DepotrixClient final : public Client {
 public:
  DepotrixClient(std::string base, http::ClientOptions options, std::shared_ptr<zv::commons::log::Logger> logger)
      : base_(std::move(base)), http_(std::move(options)), logger_(std::move(logger)) {}

  zv::Result<PathToken> GetToken(const zv::Context& ctx, const PathTokenRequest& request,
                                 const std::string& auth_header, std::string_view target) override {
    const std::string url = base_ + std::string(target);
    http::ClientRequest req;
    req.method = "POST";
    req.url = url;
    req.body = EncodeRequest(request);
    req.headers.Set("Authorization", auth_header);
    req.headers.Set("Content-Type", "application/json");
    auto resp = http_.Do(ctx, std::move(req));
    if (!resp) {
      return zv::Fail(InternalServerError(
          zv::Errorf("Executing request %s failed with error %+v", url, resp.error().Text())));
    }
    if (resp->status != 200) {
      const std::string status = std::to_string(resp->status) + " " + std::string(http::StatusText(resp->status));
      const zv::Error err = zv::Errorf("Create token for path %s resulted with invalid status %s", url, status);
      if (resp->status == 401) return zv::Fail(httperror::UnauthorizedError(err));
      if (resp->status == 404) return zv::Fail(httperror::NotFoundError(err));
      return zv::Fail(InternalServerError(err));
    }
    return DecodeAnswer(resp->body);
  }

 private:
  const std::string base_;
  const http::Client http_;
  std::shared_ptr<zv::commons::log::Logger> logger_;
};

class PeerAuth final : public PeerAuthService {
 public:
  PeerAuth(std::shared_ptr<authentication::CommonAuthService> auth, std::shared_ptr<Client> client)
      : auth_(std::move(auth)), client_(std::move(client)) {}

  zv::Status AssertDownloadPathMatchToken(const zv::Context& ctx, const std::string& path) override {
    return auth_->AssertDownloadPathMatchToken(ctx, path);
  }
  zv::Status AssertPeerSystemToken(const zv::Context& ctx, const std::string& peer_url) override {
    return auth_->AssertPeerSystemToken(ctx, peer_url);
  }
  zv::Status AssertToken(const zv::Context& ctx, const std::string& token,
                         const accessclient::models::ServiceId& required) override {
    return auth_->AssertToken(ctx, token, required);
  }
  zv::Result<PathToken> GenerateTokenForBlob(const zv::Context& ctx, const std::string& repo_key,
                                             const std::string& filename, const std::string& auth_header) override {
    return client_->GetToken(ctx, PathTokenFilenameRequest{repo_key, filename, 3600}, auth_header, kFilenameTarget);
  }
  zv::Result<PathToken> GenerateTokenForFilePath(const zv::Context& ctx, const std::string& file_path,
                                                 const std::string& auth_header) override {
    return client_->GetToken(ctx, PathTokenFilePathRequest{file_path, 3600}, auth_header, kFilePathTarget);
  }

 private:
  std::shared_ptr<authentication::CommonAuthService> auth_;
  std::shared_ptr<Client> client_;
};

}  // namespace

std::string EncodeRequest(const PathTokenRequest& request) {
  nlohmann::ordered_json j;
  if (const auto* p = std::get_if<PathTokenFilePathRequest>(&request)) {
    j["path"] = p->path;
    j["expiresIn"] = p->expiresIn;
  } else {
    const auto& f = std::get<PathTokenFilenameRequest>(request);
    j["repoKey"] = f.repoKey;
    j["filename"] = f.filename;
    j["expiresIn"] = f.expiresIn;
  }
  // Invalid UTF-8 in a name is replaced rather than failing the request.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

zv::Result<PathToken> DecodeAnswer(std::string_view body) {
  // Depth is bounded: the answer is a flat object, nothing deeper is read.
  bool too_deep = false;
  auto limit = [&](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    if (depth > 16) too_deep = true;
    return !too_deep;  // a discarded value builds nothing
  };
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body, limit);
  } catch (const nlohmann::json::exception& e) {
    if (too_deep) return zv::Fail(InternalServerError(zv::Error("answer nests too deeply")));
    return zv::Fail(InternalServerError(zv::Error(e.what())));
  }
  if (too_deep) return zv::Fail(InternalServerError(zv::Error("answer nests too deeply")));
  if (!j.is_object()) return zv::Fail(InternalServerError(zv::Error("path token answer is not a JSON object")));
  PathToken out;
  for (auto [key, field] : {std::pair{"token", &out.token}, std::pair{"path", &out.path}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return zv::Fail(InternalServerError(zv::Errorf("path token answer: %q is not a string", key)));
    }
    *field = it->get<std::string>();
  }
  return out;
}

std::shared_ptr<Client> NewClient(const zv::Context&, config::LoggerBearer& loggers, const config::CommonConfig& cfg,
                                  zv::platform::http::ClientOptions options) {
  options.proxy = http::ProxyOptions::None();
  options.max_connections_per_host = static_cast<std::size_t>(std::max<std::int64_t>(0, cfg.GetHttpClientMaxConnections()));
  options.max_response_bytes = kMaxAnswerBytes;
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout);
  return std::make_shared<DepotrixClient>(cfg.GetDepotrixUrl(), std::move(options), loggers.GetLogger("depotrix-client"));
}

std::shared_ptr<PeerAuthService> NewPeerAuthService(const config::CommonConfig&, config::LoggerBearer& loggers,
                                                    std::shared_ptr<accesswrapper::AccessWrapper> access,
                                                    std::shared_ptr<Client> client) {
  auto auth = authentication::NewAuthService(std::move(access), loggers.GetLogger("auth_client"));
  return std::make_shared<PeerAuth>(std::move(auth), std::move(client));
}

}  // namespace zv::p2p::common::depotrix
