#include "p2p/client/handler/proxy/connect.h"

#include "p2p/client/handler/proxy/proxy.h"
#include "p2p/client/service/certificate/forgery.h"

namespace zv::p2p::client::handler::proxy {

namespace http = zv::platform::http;
namespace certificate = service::certificate;

namespace {

// The TLS settings of intercepted tunnels: each handshake presents the
// certificate forged for the client's server name.
zv::Result<std::shared_ptr<const http::ServerTls>> InterceptingTls(const zv::Context& ctx,
                                                                  const config::ClientConfig& cfg,
                                                                  std::shared_ptr<commons::log::Logger> logger) {
  auto root = certificate::LoadForgeryRootCa(ctx, cfg.GetCertificatesFolderPath(),
                                             AppendHttp(cfg.GetSelfHttpAddress()));
  if (!root) return zv::Fail(root.error());
  auto forger = certificate::CertificateForger::New(*root);
  if (!forger) return zv::Fail(forger.error());
  http::TlsServerOptions tls;
  tls.min_version = "1.2";
  tls.select_certificate = [forger = *forger, logger](std::string_view name) -> zv::Result<http::TlsCertificate> {
    auto forged = forger->ForHandshake(name);
    if (!forged) {
      logger->Errorfc(zv::Context::Background(), "Custom handshake failed %v", forged.error());
      return zv::Fail(forged.error());
    }
    return http::TlsCertificate{forged->certificate_pem, forged->key_pem};
  };
  return http::ServerTls::New(tls);
}

}  // namespace

bool IsDepotrixSecure(const config::ClientConfig& cfg) {
  return cfg.GetDepotrixUrl().starts_with("https:") || cfg.GetForceTls();
}

zv::Result<http::Middleware> NewConnectHandler(const zv::Context& ctx, std::shared_ptr<config::ClientConfig> cfg,
                                               std::shared_ptr<commons::log::Logger> logger, TunnelServer server) {
  std::shared_ptr<const http::ServerTls> tls;
  if (IsDepotrixSecure(*cfg)) {
    auto made = InterceptingTls(ctx, *cfg, logger);
    if (!made) return zv::Fail(made.error());
    tls = *made;
  }
  auto open = std::make_shared<std::atomic<std::size_t>>(0);
  return http::Middleware([logger = std::move(logger), server = std::move(server), tls = std::move(tls), open](
                              http::ResponseWriter& w, http::Request& r, const http::Next& next) {
    if (r.Method() != "CONNECT") return next(w, r);
    http::Server* serving = server->load();
    if (serving == nullptr || open->fetch_add(1) >= kMaxTunnels) {
      if (serving != nullptr) open->fetch_sub(1);
      logger->Errorfc(r.Context(), "Failed to answer connect %v", zv::Error("too many open tunnels"));
      w.WriteHeader(503);
      (void)w.Write("Failed to answer connect");
      return;
    }
    auto conn = w.Hijack();
    if (!conn) {
      open->fetch_sub(1);
      logger->Errorfc(r.Context(), "Failed to hijack connection %v", conn.error());
      w.WriteHeader(500);
      (void)w.Write("Failed to answer connect");
      return;
    }
    if (auto st = (*conn)->Write("HTTP/1.1 200 OK\r\n\r\n"); !st) {
      open->fetch_sub(1);
      logger->Errorfc(r.Context(), "Failed to answer connect %v", st.error());
      return;
    }
    // The tunnel goes on as a connection of the front end itself: this
    // request's worker is free again at once.
    http::ServeOptions how;
    how.tls = tls;
    how.remote_addr = r.RemoteAddr();
    how.local_addr = r.LocalAddr();
    how.on_close = [open] { open->fetch_sub(1); };
    how.on_handshake_error = [logger](const zv::Error& err) {
      logger->Errorfc(zv::Context::Background(), "Custom handshake failed %v", err);
    };
    if (auto st = serving->ServeConnection(std::move(*conn), std::move(how)); !st) {
      logger->Errorfc(r.Context(), "Failed to serve tunnel %v", st.error());
    }
  });
}

}  // namespace zv::p2p::client::handler::proxy
