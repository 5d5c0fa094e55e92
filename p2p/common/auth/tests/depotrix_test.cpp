#include "p2p/common/auth/depotrix.h"

#include <gtest/gtest.h>

#include <mutex>

#include "p2p/common/testing/doubles.h"
#include "p2p/common/auth/http_error.h"
#include "platform/http/server/server.h"

namespace zv::p2p::common::depotrix {
namespace {

using namespace std::chrono_literals;
namespace http = zv::platform::http;

struct Seen {
  std::string method, path, body, auth, content_type;
};

// A repository server answering every call with the status and body set.
class FakeRepo {
 public:
  FakeRepo() {
    http::ServerOptions o;
    server_ = std::make_unique<http::Server>(o, [this](http::ResponseWriter& w, http::Request& r) {
      std::lock_guard l(mu_);
      seen_ = Seen{r.Method(), r.Path(), r.Body().ReadAll(1 << 20).value_or(""), r.Headers().Get("Authorization"),
                   r.Headers().Get("Content-Type")};
      w.WriteHeader(status_);
      (void)w.Write(body_);
    });
    if (!server_->Start()) throw std::runtime_error("server start failed");
  }
  ~FakeRepo() { (void)server_->Stop(2s); }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(server_->Port()) + "/depotrix"; }
  void Answer(int status, std::string body) {
    std::lock_guard l(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  Seen Last() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  Seen seen_;
  std::unique_ptr<http::Server> server_;
};

testing::Settings Config(std::string url) {
  testing::Settings s;
  s.depotrix_url = std::move(url);
  s.max_connections = 4;
  return s;
}
using testing::Loggers;

const std::string kSecret = "Bearer s3cr3t-credential";

TEST(Depotrix, RequestsCarryTheCallersCredentialsAndJson) {
  FakeRepo repo;
  Loggers loggers;
  const auto cfg = Config(repo.Base());
  auto svc = NewPeerAuthService(cfg, loggers, nullptr, NewClient(zv::Context::Background(), loggers, cfg));

  repo.Answer(200, R"({"token":"T","path":"repo/a.bin","extra":{"x":1}})");
  auto tok = svc->GenerateTokenForFilePath(zv::Context::Background(), "repo/a.bin", kSecret);
  ASSERT_TRUE(tok.has_value()) << tok.error().Text();
  EXPECT_EQ(tok->token, "T");
  EXPECT_EQ(tok->path, "repo/a.bin");
  auto seen = repo.Last();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/depotrix/api/security/token/path");
  EXPECT_EQ(seen.body, R"({"path":"repo/a.bin","expiresIn":3600})");
  EXPECT_EQ(seen.auth, kSecret);
  EXPECT_EQ(seen.content_type, "application/json");

  ASSERT_TRUE(svc->GenerateTokenForBlob(zv::Context::Background(), "docker-local", "sha256__ab", kSecret));
  seen = repo.Last();
  EXPECT_EQ(seen.path, "/depotrix/api/security/token/filename");
  EXPECT_EQ(seen.body, R"({"repoKey":"docker-local","filename":"sha256__ab","expiresIn":3600})");
}

TEST(Depotrix, AnswersMapToErrorKinds) {
  FakeRepo repo;
  Loggers loggers;
  const auto cfg = Config(repo.Base());
  auto client = NewClient(zv::Context::Background(), loggers, cfg);
  const std::string url = repo.Base() + "/api/security/token/path";
  struct Case {
    int status;
    std::string body;
    httperror::Kind kind;
    std::string text;  // prefix
  };
  const Case cases[] = {
      {401, "", httperror::Kind::kUnauthorized,
       "Create token for path " + url + " resulted with invalid status 401 Unauthorized"},
      {403, "", httperror::Kind::kInternalServer,
       "Create token for path " + url + " resulted with invalid status 403 Forbidden"},
      {404, "", httperror::Kind::kNotFound,
       "Create token for path " + url + " resulted with invalid status 404 Not Found"},
      {200, "<html>", httperror::Kind::kInternalServer, "[json.exception.parse_error"},
      {200, "[1]", httperror::Kind::kInternalServer, "path token answer is not a JSON object"},
      {200, R"({"token":5})", httperror::Kind::kInternalServer, "path token answer: \"token\" is not a string"},
      {200, std::string(2 << 20, ' '), httperror::Kind::kInternalServer, "Executing request " + url},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    repo.Answer(c.status, c.body);
    auto r = client->GetToken(zv::Context::Background(), PathTokenFilePathRequest{"repo/a.bin"}, kSecret,
                              kFilePathTarget);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(httperror::KindOf(r.error()), c.kind);
    EXPECT_TRUE(r.error().Text().starts_with(c.text)) << r.error().Text();
    EXPECT_EQ(r.error().Verbose().find("s3cr3t"), std::string::npos);
  }
  EXPECT_EQ(loggers.log->All().find("s3cr3t"), std::string::npos);
}

TEST(Depotrix, UnreachableServerAndCancelledCaller) {
  Loggers loggers;
  const auto cfg = Config("http://127.0.0.1:1/depotrix");
  auto client = NewClient(zv::Context::Background(), loggers, cfg);
  auto r = client->GetToken(zv::Context::Background(), PathTokenFilePathRequest{"a"}, kSecret, kFilePathTarget);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(httperror::KindOf(r.error()), httperror::Kind::kInternalServer);
  EXPECT_TRUE(r.error().Text().starts_with("Executing request http://127.0.0.1:1/depotrix/api/security/token/path failed with error"))
      << r.error().Text();

  FakeRepo repo;
  const auto live = Config(repo.Base());
  auto [ctx, cancel] = zv::WithCancel(zv::Context::Background());
  cancel();
  auto c = NewClient(zv::Context::Background(), loggers, live)
               ->GetToken(ctx, PathTokenFilePathRequest{"a"}, kSecret, kFilePathTarget);
  EXPECT_FALSE(c.has_value());
}

}  // namespace
}  // namespace zv::p2p::common::depotrix
