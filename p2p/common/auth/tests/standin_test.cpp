// The token checks and the path-token client against the stand-in of the
// access service and the repository server, with real signed tokens.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "accessclient/service/access_client.h"
#include "accessclient/service/process_services.h"
#include "p2p/common/auth/depotrix.h"
#include "p2p/common/auth/http_error.h"
#include "p2p/common/testing/doubles.h"
#include "platform/grpcutil/metadata.h"
#include "platform/jws/base64.h"
#include "testing/standin/standin.h"

namespace zv::p2p::common {
namespace {

using json = nlohmann::ordered_json;
namespace standin = zv::testing::standin;

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class AgainstStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("p2p-standin-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_ / "repo");
    std::ofstream(folder_ / "repo" / "a.bin") << "content";
    standin::Options opts;
    opts.admin_password = "pw";
    opts.repository_folder = folder_.string();
    auto s = standin::Standin::Start(opts);
    ASSERT_TRUE(s) << s.error().Text();
    standin_ = std::move(*s);
    auto admin = standin_->IssueAdminToken("zvrp@node1");
    ASSERT_TRUE(admin);
    client_ = accessclient::service::NewAccessClientImpl(
        accessclient::utils::credentials::NewCredentialsService(standin_->RepositoryUrl(), standin_->AccessUrl(),
                                                                *admin),
        accessclient::models::DefaultTraceIdSupplier());
    cfg_.depotrix_url = standin_->RepositoryUrl();
    auth_ = depotrix::NewPeerAuthService(cfg_, loggers_, accesswrapper::NewAccessWrapper(client_),
                                         depotrix::NewClient(zv::Context::Background(), loggers_, cfg_));
  }
  void TearDown() override {
    if (client_) (void)client_->Close();
    accessclient::service::internal::ForgetProcessServices();
    standin_.reset();
    std::filesystem::remove_all(folder_);
  }
  static zv::Context With(const char* key, const std::string& token) {
    return zv::platform::grpcutil::WithIncomingMetadata(zv::Context::Background(), {{key, token}});
  }
  std::string Token(json claims) {
    auto t = standin_->IssueToken(claims);
    EXPECT_TRUE(t);
    return t.value_or("");
  }
  const std::string basic_ = "Basic " + zv::platform::jws::Base64StdEncode("admin:pw");

  std::filesystem::path folder_;
  testing::Settings cfg_;
  testing::Loggers loggers_;
  std::unique_ptr<standin::Standin> standin_;
  std::shared_ptr<accessclient::service::AccessClient> client_;
  std::shared_ptr<depotrix::PeerAuthService> auth_;
};

TEST_F(AgainstStandin, PathTokenOfTheRepositoryPassesTheCheck) {
  auto tok = auth_->GenerateTokenForFilePath(zv::Context::Background(), "repo/a.bin", basic_);
  ASSERT_TRUE(tok.has_value()) << tok.error().Text();
  EXPECT_EQ(tok->path, "repo/a.bin");
  struct Case {
    std::string path;
    bool ok;
  };
  const Case cases[] = {{"repo/a.bin", true}, {"repo/a.bin/", false}, {"repo/b.bin", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto st = auth_->AssertDownloadPathMatchToken(With("user-auth", tok->token), c.path);
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().Text());
  }
  auto blob = auth_->GenerateTokenForBlob(zv::Context::Background(), "repo", "a.bin", basic_);
  ASSERT_TRUE(blob.has_value()) << blob.error().Text();
  EXPECT_TRUE(auth_->AssertDownloadPathMatchToken(With("user-auth", blob->token), "repo/a.bin"));
}

TEST_F(AgainstStandin, RealTokensRefused) {
  const std::string digits = authentication::Sha1Hex("repo/a.bin");
  std::string upper = digits;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::int64_t now = Now();
  struct Case {
    const char* name;
    json claims;
    std::string refusal;
  };
  const Case cases[] = {
      {"expired", {{"aud", "zvdp@*"}, {"iat", now - 7200}, {"exp", now - 3600}, {"scp", "path.checksum:" + digits + ":read api:*"}},
       "token is invalid"},
      {"other audience", {{"aud", "zvrp@*"}, {"iat", now}, {"exp", now + 600}, {"scp", "path.checksum:" + digits + ":read api:*"}},
       "token is invalid"},
      {"upper-case digits", {{"aud", "zvdp@*"}, {"iat", now}, {"exp", now + 600}, {"scp", "path.checksum:" + upper + ":read api:*"}},
       "token path checksum: " + upper + ", request path checksum: " + digits},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = auth_->AssertDownloadPathMatchToken(With("user-auth", Token(c.claims)), "repo/a.bin");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), c.refusal);
    EXPECT_EQ(httperror::KindOf(st.error()), httperror::Kind::kUnauthorized);
  }

  const std::string work = Token({{"aud", "zvrp@*"}, {"iat", now}, {"exp", now + 600}, {"sub", "peer/h1:8852"}, {"scp", "api:*"}});
  EXPECT_TRUE(auth_->AssertPeerSystemToken(With("system-auth", work), "h1:8852"));
  auto slash = auth_->AssertPeerSystemToken(With("system-auth", work), "h1:8852/");
  ASSERT_FALSE(slash.has_value());
  EXPECT_EQ(slash.error().Text(), "token peer url: h1:8852, request peer url: h1:8852/");
}

TEST_F(AgainstStandin, PathTokenAnswers) {
  struct Case {
    const char* name;
    std::optional<standin::ScriptedAnswer> script;
    std::string path, auth;
    std::optional<httperror::Kind> kind;  // nullopt: a token
  };
  standin::ScriptedAnswer forbidden;
  forbidden.status = 403;
  standin::ScriptedAnswer not_json;
  not_json.status = 200;
  not_json.body = "<html>";
  const Case cases[] = {
      {"200", std::nullopt, "repo/a.bin", basic_, std::nullopt},
      {"401 without credentials", std::nullopt, "repo/a.bin", "Basic " + zv::platform::jws::Base64StdEncode("admin:no"),
       httperror::Kind::kUnauthorized},
      {"403", forbidden, "repo/a.bin", basic_, httperror::Kind::kInternalServer},
      {"404 unknown file", std::nullopt, "repo/missing.bin", basic_, httperror::Kind::kNotFound},
      {"404 outside the folder", std::nullopt, "repo/../../etc/passwd", basic_, httperror::Kind::kNotFound},
      {"non-JSON", not_json, "repo/a.bin", basic_, httperror::Kind::kInternalServer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.script) standin_->Script("POST", "/api/security/token/path", *c.script);
    auto tok = auth_->GenerateTokenForFilePath(zv::Context::Background(), c.path, c.auth);
    if (!c.kind) {
      EXPECT_TRUE(tok.has_value()) << tok.error().Text();
    } else {
      ASSERT_FALSE(tok.has_value());
      EXPECT_EQ(httperror::KindOf(tok.error()), *c.kind) << tok.error().Text();
      EXPECT_EQ(tok.error().Verbose().find(c.auth), std::string::npos);
    }
    standin_->ClearScripts();
  }
}

}  // namespace
}  // namespace zv::p2p::common
