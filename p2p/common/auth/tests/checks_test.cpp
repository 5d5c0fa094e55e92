#include <gtest/gtest.h>

#include "commons/log/testing/recording_logger.h"
#include "fakes.h"
#include "p2p/common/auth/authentication.h"
#include "p2p/common/auth/http_error.h"
#include "platform/grpcutil/metadata.h"

namespace zv::p2p::common::authentication {
namespace {

using grpcutil_md = zv::platform::grpcutil::Metadata;

const std::string kPath = "repo/a.bin";

class Checks : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& t = access_->tokens->tokens;
    const std::string digits = Sha1Hex(kPath);
    std::string upper = digits;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    t["path-ok"] = testing::Scoped("path.checksum:" + digits + ":read api:*");
    t["path-bare"] = testing::Scoped(digits);
    t["path-upper"] = testing::Scoped("path.checksum:" + upper + ":read api:*");
    t["path-other"] = testing::Scoped("path.checksum:" + Sha1Hex("repo/b.bin") + ":read api:*");
    t["path-expired"] = testing::Scoped("path.checksum:" + digits + ":read api:*", "token expired");
    t["admin"] = testing::Admin(true);
    t["not-admin"] = testing::Admin(false);
    t["admin-fails"] = testing::Admin(true, "access down");
    t["admin-invalid"] = testing::Admin(true, std::nullopt, "bad audience");
  }
  zv::Context With(const char* key, const char* token) {
    grpcutil_md md;
    if (key != nullptr) md.emplace(key, token);
    return zv::platform::grpcutil::WithIncomingMetadata(zv::Context::Background(), md);
  }
  std::shared_ptr<testing::FakeAccess> access_ = std::make_shared<testing::FakeAccess>();
  std::shared_ptr<zv::commons::log::testing::RecordingLogger> log_ =
      std::make_shared<zv::commons::log::testing::RecordingLogger>();
  std::shared_ptr<CommonAuthService> auth_ = NewAuthService(access_, log_);
};

void ExpectRefused(const zv::Status& st, const std::string& text) {
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), text);
  EXPECT_EQ(httperror::KindOf(st.error()), httperror::Kind::kUnauthorized);
}

TEST_F(Checks, PathToken) {
  const std::string digits = Sha1Hex(kPath);
  std::string upper = digits;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    const char* token;
    std::string path;
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      {"scope with prefix and suffix", "path-ok", kPath, ""},
      {"bare digits", "path-bare", kPath, ""},
      {"upper-case digits", "path-upper", kPath,
       "token path checksum: " + upper + ", request path checksum: " + digits},
      {"other path", "path-other", kPath,
       "token path checksum: " + Sha1Hex("repo/b.bin") + ", request path checksum: " + digits},
      {"trailing slash is another path", "path-ok", kPath + "/",
       "token path checksum: " + digits + ", request path checksum: " + Sha1Hex(kPath + "/")},
      {"expired", "path-expired", kPath, "token is invalid"},
      {"unknown", "nope", kPath, "token is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = auth_->AssertDownloadPathMatchToken(With("user-auth", c.token), c.path);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      ExpectRefused(st, c.refusal);
    }
  }
  EXPECT_EQ(access_->tokens->asked.front(), (accessclient::models::ServiceId{"zvdp", "*"}));
  EXPECT_TRUE(log_->Has("warn Token is invalid: token expired"));
}

TEST_F(Checks, PeerToken) {
  struct Case {
    std::string subject, scope, url, refusal;  // refusal empty: accepted
  };
  const std::string user_token = "token subject \"zvac@01abc/users/h1:8852\" names no peer";
  const Case cases[] = {
      // The forms a work token's subject takes.
      {"peer/h1:8852", "api:*", "h1:8852", ""},
      {"h1:8852", "api:*", "h1:8852", ""},
      {"zvac@01abc/users/peer/h1:8852", "api:*", "h1:8852", ""},
      {"zvac@01abc/users/peer/h1:8852", "applied-permissions/user api:*", "h1:8852", ""},
      // Another peer, or the same one written otherwise.
      {"peer/h1:8852", "api:*", "h1:8852/", "token peer url: h1:8852, request peer url: h1:8852/"},
      {"peer/h1:8852", "api:*", "h2:8852", "token peer url: h1:8852, request peer url: h2:8852"},
      {"zvac@01abc/users/peer/h1:8852", "api:*", "h2:8852", "token peer url: h1:8852, request peer url: h2:8852"},
      // A platform user named like a peer is no peer.
      {"zvac@01abc/users/h1:8852", "api:*", "h1:8852", user_token},
      {"/users/peer/h1:8852", "api:*", "h1:8852", "token subject \"/users/peer/h1:8852\" names no peer"},
      {"x/users/y/users/peer/h1:8852", "api:*", "h1:8852",
       "token subject \"x/users/y/users/peer/h1:8852\" names no peer"},
      // Without the work token's scope: a user's token, or the tracker's
      // certificate answer (subject "peer/<host>", no scope).
      {"zvac@01abc/users/peer/h1:8852", "applied-permissions/user", "h1:8852",
       "token scope \"applied-permissions/user\" is not a work token's (api:*)"},
      {"peer/h1", "", "h1", "token scope \"\" is not a work token's (api:*)"},
      {"peer/h1:8852", "api:*x", "h1:8852", "token scope \"api:*x\" is not a work token's (api:*)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject + " [" + c.scope + "] for " + c.url);
    const std::string name = "peer-" + std::to_string(n++);
    access_->tokens->tokens[name] = testing::Subject(c.subject, c.scope);
    auto st = auth_->AssertPeerSystemToken(With("system-auth", name.c_str()), c.url);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      ExpectRefused(st, c.refusal);
    }
  }
  EXPECT_EQ(access_->tokens->asked.front(), (accessclient::models::ServiceId{"zvrp", "*"}));
}

TEST_F(Checks, MissingMetadataAndUnreachableService) {
  ExpectRefused(auth_->AssertPeerSystemToken(zv::Context::Background(), "h1:8852"),
                "couldn't read metadata from context.");
  ExpectRefused(auth_->AssertPeerSystemToken(With(nullptr, nullptr), "h1:8852"), "no token attached to request");
  ExpectRefused(auth_->AssertPeerSystemToken(With("user-auth", "admin"), "h1:8852"),
                "no token attached to request");
  access_->tokens->call_error = "connection refused";
  auto st = auth_->AssertDownloadPathMatchToken(With("user-auth", "path-ok"), kPath);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Text().starts_with("error parsing token")) << st.error().Text();
  EXPECT_NE(st.error().Text().find("connection refused"), std::string::npos);
}

TEST_F(Checks, AdminToken) {
  const accessclient::models::ServiceId id{"zvrp", "*"};
  struct Case {
    const char* token;
    std::string refusal;
  };
  const Case cases[] = {
      {"admin", ""},
      {"not-admin", "user is not admin"},
      {"admin-fails", "user is not admin"},
      {"admin-invalid", "error verifying token bad audience"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto st = auth_->AssertToken(zv::Context::Background(), c.token, id);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      ExpectRefused(st, c.refusal);
    }
  }
  EXPECT_TRUE(log_->Has("error error when checking if user is admin access down"));
}

}  // namespace
}  // namespace zv::p2p::common::authentication
