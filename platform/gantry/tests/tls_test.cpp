// TLS on both sides of the engine: entry points with certificates and a
// minimum version, https origins verified against the configured roots.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>

#include "platform/gantry/server.h"
#include "platform/gantry/tests/test_backend.h"
#include "platform/gantry/tests/test_cert.h"

namespace zv::platform::gantry {
namespace {

using namespace std::chrono_literals;
using testing::TestBackend;
using testing::TestCert;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// An https origin answering "secure" to every request.
class TlsOrigin {
 public:
  explicit TlsOrigin(const TestCert& cert) : ctx_(ssl::context::tls_server), acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    ctx_.use_certificate_chain_file(cert.cert_file);
    ctx_.use_private_key_file(cert.key_file, ssl::context::pem);
    asio::co_spawn(ioc_, Accept(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~TlsOrigin() {
    ioc_.stop();
    thread_.join();
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  asio::awaitable<void> Accept() {
    while (true) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(ioc_, Serve(ssl::stream<tcp::socket>(std::move(sock), ctx_)), asio::detached);
    }
  }
  asio::awaitable<void> Serve(ssl::stream<tcp::socket> s) {
    auto [hec] = co_await s.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    beast::flat_buffer buf;
    while (true) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(s, buf, req, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      http::response<http::string_body> res{http::status::ok, 11};
      res.body() = "secure";
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(s, res, asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }

  asio::io_context ioc_;
  ssl::context ctx_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

using testing::OneRoute;

// One request over TLS; the response, or the handshake error.
struct TlsResult {
  boost::system::error_code handshake;
  http::response<http::string_body> res;
};
TlsResult GetOverTls(uint16_t port, const TestCert& cert, int max_version, const std::string& target) {
  asio::io_context ioc;
  ssl::context ctx(ssl::context::tls_client);
  ctx.load_verify_file(cert.cert_file);
  ctx.set_verify_mode(ssl::verify_peer);
  // Old versions stay possible on our side, so only the engine's floor refuses.
  SSL_CTX_set_security_level(ctx.native_handle(), 0);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_VERSION);
  SSL_CTX_set_max_proto_version(ctx.native_handle(), max_version);
  ssl::stream<tcp::socket> s(ioc, ctx);
  s.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  TlsResult r;
  s.handshake(ssl::stream_base::client, r.handshake);
  if (r.handshake) return r;
  http::request<http::string_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "front.test");
  http::write(s, req);
  beast::flat_buffer buf;
  http::read(s, buf, r.res);
  return r;
}

class TlsTest : public ::testing::Test {
 protected:
  std::unique_ptr<Server> Start(GlobalConfig g, Configuration routes) {
    CompleteGlobalConfig(g);
    auto s = std::make_unique<Server>(std::move(g), Server::Options{.threads = 1});
    auto st = s->Start();
    EXPECT_TRUE(st) << (st ? "" : st.error().Text());
    if (!st) return nullptr;
    s->ApplyConfiguration(std::move(routes));
    return s;
  }
  TestCert cert_;
  TestBackend plain_{"plain"};
};

TEST_F(TlsTest, EntryPointServesOverTlsAndForwardsProto) {
  GlobalConfig g;
  g.entryPoints["web"].address = "127.0.0.1:0";
  g.entryPoints["web"].tls.emplace().certificates.push_back({cert_.cert_file, cert_.key_file});
  auto engine = Start(g, OneRoute(plain_.url()));
  ASSERT_TRUE(engine);
  auto r = GetOverTls(engine->Port("web"), cert_, TLS1_3_VERSION, "/echo");
  ASSERT_FALSE(r.handshake) << r.handshake.message();
  EXPECT_EQ(r.res.result_int(), 200u);
  EXPECT_NE(r.res.body().find("X-Forwarded-Proto: https"), std::string::npos) << r.res.body();
  engine->Stop();
}

TEST_F(TlsTest, MinimumVersionRefusesOlderClients) {
  struct Case {
    const char* min_version;
    int client_max;
    bool accepted;
  };
  for (const Case& c : {Case{"VersionTLS12", TLS1_1_VERSION, false}, Case{"VersionTLS12", TLS1_2_VERSION, true},
                        Case{"VersionTLS13", TLS1_2_VERSION, false}, Case{"VersionTLS13", TLS1_3_VERSION, true}}) {
    SCOPED_TRACE(std::string(c.min_version) + " client max " + std::to_string(c.client_max));
    GlobalConfig g;
    g.entryPoints["web"].address = "127.0.0.1:0";
    auto& tls = g.entryPoints["web"].tls.emplace();
    tls.minVersion = c.min_version;
    tls.certificates.push_back({cert_.cert_file, cert_.key_file});
    auto engine = Start(g, OneRoute(plain_.url()));
    ASSERT_TRUE(engine);
    auto r = GetOverTls(engine->Port("web"), cert_, c.client_max, "/x");
    EXPECT_EQ(!r.handshake, c.accepted) << r.handshake.message();
    if (c.accepted) {
      EXPECT_EQ(r.res.body(), "plain");
    }
    engine->Stop();
  }
}

// The protocol the engine picks by ALPN for a client offering `offer` (in
// wire form), or "" when none is picked.
std::string NegotiatedProtocol(uint16_t port, const TestCert& cert, std::string_view offer) {
  asio::io_context ioc;
  ssl::context ctx(ssl::context::tls_client);
  ctx.load_verify_file(cert.cert_file);
  ctx.set_verify_mode(ssl::verify_peer);
  if (!offer.empty()) {
    SSL_CTX_set_alpn_protos(ctx.native_handle(), reinterpret_cast<const unsigned char*>(offer.data()),
                            static_cast<unsigned>(offer.size()));
  }
  ssl::stream<tcp::socket> s(ioc, ctx);
  s.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  boost::system::error_code ec;
  s.handshake(ssl::stream_base::client, ec);
  if (ec) return "handshake: " + ec.message();
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(s.native_handle(), &proto, &len);
  return std::string(reinterpret_cast<const char*>(proto), len);
}

TEST_F(TlsTest, AlpnPrefersH2ThenHttp11) {
  GlobalConfig g;
  g.entryPoints["web"].address = "127.0.0.1:0";
  g.entryPoints["web"].tls.emplace().certificates.push_back({cert_.cert_file, cert_.key_file});
  auto engine = Start(g, OneRoute(plain_.url()));
  ASSERT_TRUE(engine);
  using namespace std::string_view_literals;
  struct Case {
    std::string_view offer;
    std::string picked;
  };
  for (const Case& c : {Case{"\x08http/1.1\x02h2"sv, "h2"}, Case{"\x02h2"sv, "h2"}, Case{"\x08http/1.1"sv, "http/1.1"},
                        Case{""sv, ""}, Case{"\x06spdy/3"sv, ""}}) {
    SCOPED_TRACE(std::string(c.offer));
    EXPECT_EQ(NegotiatedProtocol(engine->Port("web"), cert_, c.offer), c.picked);
  }
  // A client without ALPN is still served HTTP/1.1.
  auto r = GetOverTls(engine->Port("web"), cert_, TLS1_3_VERSION, "/x");
  ASSERT_FALSE(r.handshake) << r.handshake.message();
  EXPECT_EQ(r.res.body(), "plain");
  engine->Stop();
}

TEST_F(TlsTest, BadTlsSettingsFailStart) {
  struct Case {
    const char* name;
    std::string min_version;
    std::string cert;
  };
  for (const Case& c : {Case{"unknown version", "VersionTLS99", cert_.cert_file},
                        Case{"missing certificate", "", (cert_.dir / "none.pem").string()}}) {
    SCOPED_TRACE(c.name);
    GlobalConfig g;
    g.entryPoints["web"].address = "127.0.0.1:0";
    auto& tls = g.entryPoints["web"].tls.emplace();
    tls.minVersion = c.min_version;
    tls.certificates.push_back({c.cert, cert_.key_file});
    CompleteGlobalConfig(g);
    Server s(g, Server::Options{.threads = 1});
    EXPECT_FALSE(s.Start());
  }
}

TEST_F(TlsTest, HttpsBackendIsVerifiedAgainstRootCAs) {
  TlsOrigin origin(cert_);
  struct Case {
    const char* name;
    bool trust;
    bool insecure;
    unsigned status;
  };
  for (const Case& c : {Case{"trusted root", true, false, 200}, Case{"unknown issuer", false, false, 502},
                        Case{"verification off", false, true, 200}}) {
    SCOPED_TRACE(c.name);
    GlobalConfig g;
    g.entryPoints["web"].address = "127.0.0.1:0";
    if (c.trust) g.rootCAs = {cert_.cert_file};
    g.insecureSkipVerify = c.insecure;
    auto engine = Start(g, OneRoute(origin.url()));
    ASSERT_TRUE(engine);
    asio::io_context ioc;
    tcp::socket sock(ioc);
    sock.connect({asio::ip::make_address("127.0.0.1"), engine->Port("web")});
    beast::flat_buffer buf;
    // Twice on one client connection: the second goes over the pooled TLS connection.
    for (int i = 0; i < 2; ++i) {
      http::request<http::string_body> req{http::verb::get, "/x", 11};
      req.set(http::field::host, "front.test");
      http::write(sock, req);
      http::response<http::string_body> res;
      http::read(sock, buf, res);
      EXPECT_EQ(res.result_int(), c.status);
      if (c.status == 200) {
        EXPECT_EQ(res.body(), "secure");
      }
      if (!res.keep_alive()) break;
    }
    engine->Stop();
  }
}

}  // namespace
}  // namespace zv::platform::gantry
