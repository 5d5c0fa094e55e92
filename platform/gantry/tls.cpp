#include <openssl/ssl.h>

#include "platform/gantry/conn.h"

namespace zv::platform::gantry {

namespace ssl = boost::asio::ssl;

namespace {

zv::Result<int> TlsVersion(std::string_view name) {
  if (name == "VersionTLS10") return TLS1_VERSION;
  if (name == "VersionTLS11") return TLS1_1_VERSION;
  if (name == "VersionTLS12") return TLS1_2_VERSION;
  if (name == "VersionTLS13") return TLS1_3_VERSION;
  return zv::Fail(zv::Error("unknown TLS version '" + std::string(name) + "'", zv::ErrorKind::kInvalidArgument));
}

const unsigned char kH2AndHttp11[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// Prefers h2, then http/1.1; a client without ALPN is served HTTP/1.1.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
               void*) {
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kH2AndHttp11, sizeof kH2AndHttp11, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

zv::Result<std::shared_ptr<ssl::context>> ServerTlsContext(const TlsConfig& tls) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::single_dh_use);
  if (!tls.minVersion.empty()) {
    auto v = TlsVersion(tls.minVersion);
    if (!v) return zv::Fail(v.error());
    SSL_CTX_set_min_proto_version(ctx->native_handle(), *v);
  }
  if (tls.certificates.empty()) {
    return zv::Fail(zv::Error("no certificate", zv::ErrorKind::kInvalidArgument));
  }
  // Several certificates: OpenSSL keeps one per key type; the first of a type wins.
  for (const Certificate& c : tls.certificates) {
    boost::system::error_code ec;
    ctx->use_certificate_chain_file(c.certFile, ec);
    if (ec) return zv::Fail(zv::Error("certificate " + c.certFile + ": " + ec.message(), zv::ErrorKind::kInvalidArgument));
    ctx->use_private_key_file(c.keyFile, ssl::context::pem, ec);
    if (ec) return zv::Fail(zv::Error("key " + c.keyFile + ": " + ec.message(), zv::ErrorKind::kInvalidArgument));
  }
  SSL_CTX_set_alpn_select_cb(ctx->native_handle(), SelectAlpn, nullptr);
  return ctx;
}

zv::Result<std::shared_ptr<ssl::context>> ClientTlsContext(const std::vector<std::string>& root_cas,
                                                            bool insecure_skip_verify, bool h2) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  if (root_cas.empty()) {
    ctx->set_default_verify_paths(ec);
    ec.clear();  // no system store is not fatal: verification then fails per peer
  }
  for (const std::string& ca : root_cas) {
    if (ca.starts_with("-----BEGIN")) {
      ctx->add_certificate_authority(boost::asio::buffer(ca), ec);
    } else {
      ctx->load_verify_file(ca, ec);
    }
    if (ec) return zv::Fail(zv::Error("root CA " + (ca.starts_with("-----") ? std::string("(PEM)") : ca) + ": " + ec.message(),
                                      zv::ErrorKind::kInvalidArgument));
  }
  ctx->set_verify_mode(insecure_skip_verify ? ssl::verify_none : ssl::verify_peer);
  static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  // h2 first; a server that only speaks HTTP/1.1 is still served, translated.
  static const unsigned char kH2[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  if (h2) SSL_CTX_set_alpn_protos(ctx->native_handle(), kH2, sizeof kH2);
  else SSL_CTX_set_alpn_protos(ctx->native_handle(), kHttp11, sizeof kHttp11);
  return ctx;
}

}  // namespace zv::platform::gantry
