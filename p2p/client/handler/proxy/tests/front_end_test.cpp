// The front end's routes in one process: the download route, the registry
// routes and CONNECT tunnels, plain and intercepted, against the stand-in
// as repository server and a scripted send service.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "p2p/client/handler/proxy/connect.h"
#include "p2p/client/service/certificate/forgery.h"
#include "p2p/client/handler/proxy/docker.h"
#include "p2p/client/handler/proxy/proxy.h"
#include "p2p/client/service/testing/fixed_keys.h"
#include "p2p/common/testing/doubles.h"
#include "platform/grpcutil/metadata.h"
#include "platform/http/client/client.h"
#include "platform/http/server/router.h"
#include "platform/http/testing/pki.h"
#include "platform/jws/base64.h"
#include "platform/testing/temp_dir.h"
#include "testing/standin/standin.h"

namespace zv::p2p::client::handler::proxy {
namespace {

namespace standin = zv::testing::standin;

// Records each download and answers with the path's bytes.
class ScriptedSend final : public peer::download::send::Service {
 public:
  zv::Status DownloadFromPeersAndSendToClient(const zv::Context& ctx, const std::string&, const std::string& path,
                                              const std::string&, peer::download::send::SendContent send) override {
    {
      std::lock_guard l(mu);
      paths.push_back(path);
      const auto* md = zv::platform::grpcutil::OutgoingMetadata(ctx);
      user_auth_seen = md != nullptr;
    }
    return send("peer:" + path, static_cast<std::int64_t>(std::string("peer:" + path).size()));
  }
  std::mutex mu;
  std::vector<std::string> paths;
  bool user_auth_seen = false;
};

class FrontEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(repo_.Path() + "/generic-local");
    std::ofstream(repo_.Path() + "/generic-local/a.bin") << "repository bytes";
    std::filesystem::create_directories(repo_.Path() + "/docker-local");
    std::ofstream(repo_.Path() + "/docker-local/sha256__0a1b") << "layer";
    standin::Options o;
    o.repository_folder = repo_.Path();
    o.admin_password = "pw";
    auto s = standin::Standin::Start(o);
    ASSERT_TRUE(s) << s.error().Text();
    s_ = std::move(*s);
  }
  // The front end: tunnels intercepted or plain, itself HTTPS or HTTP.
  struct Shape {
    bool intercept = false;
    bool https = false;
  };
  void Build(Shape shape) {
    config::ActualClientConfig raw;
    raw.DepotrixUrl = s_->RepositoryUrl();
    raw.Http = !shape.https;
    raw.ForceTls = shape.intercept;
    raw.CertificatesFolderPath = certs_.Path();
    raw.SelfHttpAddress = "127.0.0.1:8089";
    cfg_ = config::NewClientConfig(raw, nullptr);
    auto token_client = common::depotrix::NewClient(zv::Context::Background(), loggers_, *cfg_);
    auth_ = common::depotrix::NewPeerAuthService(*cfg_, loggers_, nullptr, token_client);
    GenericProxyDeps deps{.config = cfg_,
                          .sender = send_,
                          .auth = auth_,
                          .logger = loggers_.log,
                          .reverse = NewReverseProxy(loggers_.log),
                          .keys = std::make_shared<service::testing::FixedKeys>()};
    auto connect = NewConnectHandler(zv::Context::Background(), cfg_, loggers_.log, tunnels_);
    ASSERT_TRUE(connect) << connect.error().Text();
    router_.Use(*connect);
    auto generic = NewGenericProxy(deps);
    auto docker = NewDockerProxy(deps);
    ASSERT_TRUE(docker);
    for (const char* m : {"GET", "HEAD", "POST"}) {
      router_.Handle(m, "/api/v1/peer/download/*filename", generic);
      for (const char* route : {"/v2/*any", "/token/*any", "/depotrix/*any"}) router_.Handle(m, route, *docker);
    }
    http::ServerOptions so;
    if (shape.https) {
      auto tls = std::make_shared<http::TlsServerOptions>();
      tls->cert_pem = pki_.server_cert_pem;
      tls->key_pem = pki_.server_key_pem;
      so.tls = tls;
    }
    server_ = std::make_unique<http::Server>(so, router_.AsHandler());
    ASSERT_TRUE(server_->Start());
    tunnels_->store(server_.get());
  }
  void TearDown() override {
    tunnels_->store(nullptr);
    if (server_) (void)server_->Stop(std::chrono::seconds(1));
  }
  http::ClientResponse Do(const std::string& method, const std::string& path, const std::string& auth = "") {
    http::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(server_->Port()) + path;
    if (!auth.empty()) req.headers.Set("Authorization", auth);
    auto resp = client_.Do(zv::Context::Background(), req);
    EXPECT_TRUE(resp) << resp.error().Text();
    return resp ? *resp : http::ClientResponse{};
  }
  std::string Basic() { return "Basic " + platform::jws::Base64StdEncode("admin:pw"); }
  std::vector<std::string> RepoRequests() {
    std::vector<std::string> out;
    for (const auto& r : s_->Requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  // A GET through the peer as proxy of https://repo.example: the client
  // trusts `ca_pem` for the target (the peer's own root when intercepted).
  zv::Result<http::ClientResponse> ViaProxy(const std::string& path, const std::string& ca_pem, bool https_proxy) {
    http::ClientOptions o;
    o.tls.ca_pem = ca_pem;
    o.tls.proxy_ca_pem = pki_.ca_pem;
    o.timeout = std::chrono::seconds(20);
    http::Client client(o);
    http::ClientRequest req;
    req.url = "https://repo.example" + path;
    req.headers.Set("Authorization", Basic());
    req.proxy = http::RequestProxy{std::string(https_proxy ? "https" : "http") + "://127.0.0.1:" +
                                       std::to_string(server_->Port()),
                                   "", ""};
    return client.Do(zv::Context::Background(), req);
  }
  // A TCP connection to the front end whose reads give up after 10 s; -1
  // when it cannot connect.
  int ConnectToFrontEnd() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(server_->Port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }
  std::string ProxyRoot() {
    std::ifstream in(certs_.Path() + "/" + service::certificate::kProxyCertFile);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  zv::platform::http::testing::Pki pki_ = zv::platform::http::testing::MakePki();
  zv::platform::testing::TempDir certs_{"zv-front-end-certs"};
  zv::platform::testing::TempDir repo_{"zv-front-end"};
  std::unique_ptr<standin::Standin> s_;
  common::testing::Loggers loggers_;
  std::shared_ptr<config::ClientConfig> cfg_;
  std::shared_ptr<common::depotrix::PeerAuthService> auth_;
  std::shared_ptr<ScriptedSend> send_ = std::make_shared<ScriptedSend>();
  TunnelServer tunnels_ = std::make_shared<std::atomic<http::Server*>>(nullptr);
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  http::Client client_{http::ClientOptions{}};
};

TEST_F(FrontEnd, DownloadRoute) {
  Build({});
  // A file with a token goes peer to peer.
  auto got = Do("GET", "/api/v1/peer/download/generic-local/a.bin", Basic());
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "peer:generic-local/a.bin");
  EXPECT_TRUE(send_->user_auth_seen);
  // No credentials: the repository server's 401, without a body.
  got = Do("GET", "/api/v1/peer/download/generic-local/a.bin");
  EXPECT_EQ(got.status, 401);
  EXPECT_TRUE(got.body.empty());
  // A file the repository server has no token for (404) passes through,
  // without the client's query.
  got = Do("GET", "/api/v1/peer/download/generic-local/missing.bin?x=1", Basic());
  EXPECT_EQ(got.status, 404);
  const auto requests = RepoRequests();
  EXPECT_NE(std::find(requests.begin(), requests.end(), "GET /depotrix/generic-local/missing.bin"), requests.end());
  // HEAD passes through and never asks for a token.
  got = Do("HEAD", "/api/v1/peer/download/generic-local/a.bin", Basic());
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(send_->paths.size(), 1u);
}

TEST_F(FrontEnd, RegistryRoutes) {
  Build({});
  // A blob GET asks for the token of "sha256__..." in its repository.
  auto got = Do("GET", "/v2/docker-local/alpine/blobs/sha256:0a1b", Basic());
  EXPECT_EQ(got.status, 200);
  ASSERT_EQ(send_->paths.size(), 1u);
  EXPECT_EQ(send_->paths[0], "docker-local/sha256__0a1b");
  // A manifest passes through, never peer to peer.
  got = Do("GET", "/v2/docker-local/alpine/manifests/latest", Basic());
  EXPECT_EQ(send_->paths.size(), 1u);
  const auto requests = RepoRequests();
  EXPECT_NE(std::find(requests.begin(), requests.end(), "GET /v2/docker-local/alpine/manifests/latest"),
            requests.end());
}

// What a container client sends: to the peer as registry (origin form) and
// to the peer as HTTP proxy (absolute form, "GET http://host/v2/"). Both
// reach the repository server at the same path; both blob GETs go peer to
// peer.
TEST_F(FrontEnd, RegistryRoutesInOriginAndAbsoluteForm) {
  Build({});
  struct Case {
    std::string target;
    std::string upstream;  // the repository server's request, "" for a blob fetched from peers
  };
  const Case cases[] = {
      {"/v2/", "GET /v2/"},
      {"http://registry.example/v2/", "GET /v2/"},
      {"/v2/docker-local/alpine/tags/list?n=10", "GET /v2/docker-local/alpine/tags/list"},
      {"http://registry.example/v2/docker-local/alpine/tags/list?n=10", "GET /v2/docker-local/alpine/tags/list"},
      {"http://registry.example:5000/v2/docker-local/alpine/manifests/latest",
       "GET /v2/docker-local/alpine/manifests/latest"},
      {"/v2/docker-local/alpine/blobs/sha256:0a1b", ""},
      {"http://registry.example/v2/docker-local/alpine/blobs/sha256:0a1b", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto before_upstream = RepoRequests().size();
    const auto before_peers = send_->paths.size();
    const int fd = ConnectToFrontEnd();
    ASSERT_GE(fd, 0);
    const std::string request = "GET " + c.target +
                                " HTTP/1.1\r\nHost: registry.example\r\nUser-Agent: skopeo/1.11.2\r\n"
                                "Docker-Distribution-API-Version: registry/2.0\r\nAuthorization: " +
                                Basic() + "\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 ")) << answer;
    EXPECT_NE(answer.substr(9, 3), "500") << answer;
    if (c.upstream.empty()) {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
      ASSERT_EQ(send_->paths.size(), before_peers + 1);
      EXPECT_EQ(send_->paths.back(), "docker-local/sha256__0a1b");
    } else {
      const auto requests = RepoRequests();
      ASSERT_GT(requests.size(), before_upstream);
      EXPECT_EQ(requests.back(), c.upstream);
      EXPECT_EQ(send_->paths.size(), before_peers);
    }
  }
}

TEST_F(FrontEnd, PlainConnectTunnelServesThePeersRoutes) {
  Build({});
  // libcurl tunnels plain HTTP only when asked; a CONNECT through a
  // hand-made socket keeps the test independent of that.
  const int fd = ConnectToFrontEnd();
  ASSERT_GE(fd, 0);
  auto exchange = [&](const std::string& text) {
    EXPECT_EQ(::send(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    std::string got;
    char buf[4096];
    auto complete = [&] {
      if (got.find("\r\n\r\n") == std::string::npos) return false;
      return !text.starts_with("GET") || got.find("peer:") != std::string::npos;
    };
    while (!complete()) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  };
  EXPECT_TRUE(exchange("CONNECT registry.example:443 HTTP/1.1\r\nHost: registry.example:443\r\n\r\n")
                  .starts_with("HTTP/1.1 200"));
  // A nested CONNECT inside the tunnel opens another one.
  EXPECT_TRUE(exchange("CONNECT other.example:443 HTTP/1.1\r\nHost: other.example:443\r\n\r\n")
                  .starts_with("HTTP/1.1 200"));
  const std::string answer = exchange("GET /api/v1/peer/download/generic-local/a.bin HTTP/1.1\r\nHost: "
                                      "registry.example\r\nAuthorization: " + Basic() + "\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_NE(answer.find("peer:generic-local/a.bin"), std::string::npos) << answer;
  ::close(fd);
}

TEST_F(FrontEnd, InterceptedTunnelServesAClientThatTrustsTheProxyRoot) {
  Build({.intercept = true});
  const std::string root = ProxyRoot();
  ASSERT_NE(root.find("BEGIN CERTIFICATE"), std::string::npos);
  // The download route and a registry blob, both inside the tunnel.
  auto got = ViaProxy("/api/v1/peer/download/generic-local/a.bin", root, false);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "peer:generic-local/a.bin");
  got = ViaProxy("/v2/docker-local/alpine/blobs/sha256:0a1b", root, false);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->body, "peer:docker-local/sha256__0a1b");
  // A path the peer does not serve gets the router's not-found answer; the
  // target named in the CONNECT is never contacted.
  got = ViaProxy("/elsewhere", root, false);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 404);
  // A client that does not trust the root fails its handshake.
  EXPECT_FALSE(ViaProxy("/api/v1/peer/download/generic-local/a.bin", pki_.ca_pem, false));
}

TEST_F(FrontEnd, InterceptedTunnelThroughAnHttpsFrontEnd) {
  // TLS to the proxy, and the client's own TLS inside it.
  Build({.intercept = true, .https = true});
  auto got = ViaProxy("/api/v1/peer/download/generic-local/a.bin", ProxyRoot(), true);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "peer:generic-local/a.bin");
}

// A CONNECT inside an intercepted tunnel: a second TLS session, forged
// for the second name, runs inside the first one.
TEST_F(FrontEnd, NestedConnectInsideAnInterceptedTunnel) {
  Build({.intercept = true});
  const std::string root = ProxyRoot();
  const int fd = ConnectToFrontEnd();
  ASSERT_GE(fd, 0);
  const std::string connect_a = "CONNECT a.example:443 HTTP/1.1\r\nHost: a.example:443\r\n\r\n";
  ASSERT_EQ(::send(fd, connect_a.data(), connect_a.size(), 0), static_cast<ssize_t>(connect_a.size()));
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head += c;
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  BIO* pem = BIO_new_mem_buf(root.data(), static_cast<int>(root.size()));
  X509* ca = PEM_read_bio_X509(pem, nullptr, nullptr, nullptr);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca);
  X509_free(ca);
  BIO_free(pem);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  auto open_tls = [&](BIO* under, const char* host) -> SSL* {
    SSL* ssl = SSL_new(ctx);
    SSL_set_tlsext_host_name(ssl, host);
    SSL_set1_host(ssl, host);
    SSL_set_bio(ssl, under, under);
    if (SSL_connect(ssl) != 1) {
      ADD_FAILURE() << "handshake for " << host << ": " << ERR_error_string(ERR_get_error(), nullptr);
    }
    return ssl;
  };
  auto exchange = [](SSL* ssl, const std::string& text, std::string_view until) {
    SSL_write(ssl, text.data(), static_cast<int>(text.size()));
    std::string got;
    char buf[4096];
    while (got.find(until) == std::string::npos) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  };
  SSL* outer = open_tls(BIO_new_socket(fd, BIO_NOCLOSE), "a.example");
  EXPECT_TRUE(exchange(outer, "CONNECT b.example:443 HTTP/1.1\r\nHost: b.example:443\r\n\r\n", "\r\n\r\n")
                  .starts_with("HTTP/1.1 200"));
  BIO* via = BIO_new(BIO_f_ssl());
  BIO_set_ssl(via, outer, BIO_NOCLOSE);
  SSL* inner = open_tls(via, "b.example");
  X509* presented = SSL_get1_peer_certificate(inner);
  ASSERT_NE(presented, nullptr);
  char name[256] = "";
  X509_NAME_get_text_by_NID(X509_get_subject_name(presented), NID_commonName, name, sizeof name);
  EXPECT_STREQ(name, "b.example");
  X509_free(presented);
  const std::string answer = exchange(inner,
                                      "GET /api/v1/peer/download/generic-local/a.bin HTTP/1.1\r\nHost: b.example\r\n"
                                      "Authorization: " + Basic() + "\r\n\r\n",
                                      "peer:generic-local/a.bin");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_NE(answer.find("peer:generic-local/a.bin"), std::string::npos) << answer;
  SSL_free(inner);
  SSL_free(outer);
  SSL_CTX_free(ctx);
  ::close(fd);
}

TEST_F(FrontEnd, InterceptionNeedsAUsableRoot) {
  // A key that is not the certificate's: the start fails.
  auto other = service::certificate::GenerateForgeryRootCa("http://other.example");
  auto mine = service::certificate::GenerateForgeryRootCa("http://127.0.0.1");
  ASSERT_TRUE(other && mine);
  std::ofstream(certs_.Path() + "/" + service::certificate::kProxyCertFile) << mine->certificate_pem;
  std::ofstream(certs_.Path() + "/" + service::certificate::kProxyKeyFile) << other->key_pem;
  config::ActualClientConfig raw;
  raw.DepotrixUrl = s_->RepositoryUrl();
  raw.ForceTls = true;
  raw.CertificatesFolderPath = certs_.Path();
  auto cfg = config::NewClientConfig(raw, nullptr);
  EXPECT_FALSE(NewConnectHandler(zv::Context::Background(), cfg, loggers_.log, tunnels_));
}

// The reverse proxy passes neither way the hop-by-hop fields, nor the fields
// a request's "Connection" names (in any letter case), and passes the rest.
TEST(ReverseProxyTest, DropsHopByHopFieldsBothWays) {
  std::mutex mu;
  http::Header seen;
  http::Server backend({}, [&](http::ResponseWriter& w, http::Request& r) {
    {
      std::lock_guard l(mu);
      seen = r.Headers();
    }
    // The server writes its own "Connection", so the fields it names are
    // covered on the way in only.
    w.Headers().Set("Keep-Alive", "timeout=5");
    w.Headers().Set("Proxy-Authenticate", "Basic");
    w.Headers().Set("X-Back-Kept", "yes");
    w.WriteHeader(200);
    (void)w.Write("ok");
  });
  ASSERT_TRUE(backend.Start());
  common::testing::Loggers loggers;
  auto reverse = NewReverseProxy(loggers.log);
  const std::string target = "http://127.0.0.1:" + std::to_string(backend.Port()) + "/x";
  http::Server front({}, [&](http::ResponseWriter& w, http::Request& r) { reverse->ProxyRequest(w, r, target); });
  ASSERT_TRUE(front.Start());

  http::ClientRequest req;
  req.method = "GET";
  req.url = "http://127.0.0.1:" + std::to_string(front.Port()) + "/x";
  req.headers.Set("Connection", "x-front-secret");
  req.headers.Set("X-Front-Secret", "1");
  req.headers.Set("Proxy-Authorization", "Basic eA==");
  req.headers.Set("Te", "trailers");
  req.headers.Set("X-Front-Kept", "yes");
  http::Client client{http::ClientOptions{}};
  auto resp = client.Do(zv::Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->headers.Get("X-Back-Kept"), "yes");
  for (const char* gone : {"Keep-Alive", "Proxy-Authenticate"}) {
    EXPECT_FALSE(resp->headers.Has(gone)) << gone;
  }
  {
    std::lock_guard l(mu);
    EXPECT_EQ(seen.Get("X-Front-Kept"), "yes");
    for (const char* gone : {"X-Front-Secret", "Proxy-Authorization", "Te"}) EXPECT_FALSE(seen.Has(gone)) << gone;
  }
  (void)front.Stop(std::chrono::seconds(1));
  (void)backend.Stop(std::chrono::seconds(1));
}

}  // namespace
}  // namespace zv::p2p::client::handler::proxy
