#include "accessclient/client/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "accessclient/models/errors.h"
#include "accessclient/service/testing/fake_server.h"

namespace zv::accessclient::client {
namespace {

using accessclient::testing::Answer;
using accessclient::testing::FakeServer;
using accessclient::testing::SeenRequest;
using utils::credentials::CredentialsPtr;

// Counts rejoins; holds fixed credentials.
class CountingExecutor : public join::JoinExecutor {
 public:
  explicit CountingExecutor(CredentialsPtr creds) : creds_(std::move(creds)) {}
  CredentialsPtr GetCredentials() const override { return creds_; }
  Result<CredentialsPtr> JoinAndGetCredentials(const zv::Context&) override { return creds_; }
  Status RegisterInRouter(const zv::Context&) override { return Ok(); }
  Status RejoinAndUpdateCredentials(const zv::Context&) override {
    {
      std::lock_guard lock(mu);
      ++rejoins;
    }
    cv.notify_all();
    return Ok();
  }
  // Counts as a confirmed refusal.
  Status OnAdminTokenRefused(const zv::Context& ctx, bool) override { return RejoinAndUpdateCredentials(ctx); }
  void SetResetCertFunc(join::ResetRootCertificateFunc) override {}
  void UpdateCredentials(CredentialsPtr c) override { creds_ = std::move(c); }

  bool WaitRejoins(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return rejoins >= n; });
  }
  int Rejoins() {
    std::lock_guard lock(mu);
    return rejoins;
  }

  std::mutex mu;
  std::condition_variable cv;
  int rejoins = 0;

 private:
  CredentialsPtr creds_;
};

class AccessClientBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    creds = utils::credentials::NewCredentialsService(server.Url() + "/depotrix", server.Url() + "/access", "adm");
    executor = std::make_shared<CountingExecutor>(creds);
    base = std::make_unique<AccessClientBase>(models::DefaultTraceIdSupplier(), executor);
    http = creds->GetHttpClient();
  }
  FakeServer server;
  CredentialsPtr creds;
  std::shared_ptr<CountingExecutor> executor;
  std::unique_ptr<AccessClientBase> base;
  std::shared_ptr<HTTPClient> http;
};

TEST_F(AccessClientBaseTest, ErrorMapping) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"entries decoded", 403, R"({"errors":[{"code":"FORBIDDEN","message":"no"}]})", {"no"}},
      {"body status wins", 400, R"({"status_code":409})", {}},
      {"not json", 500, "<html>", {}},
      {"empty body", 502, "", {}},
  };
  for (const auto& c : cases) {
    server.SetHandler([&](const SeenRequest&) { return Answer{c.status, c.body}; });
    auto res = base->Find(zv::Context::Background(), server.Url() + "/access/x", *http, {});
    ASSERT_FALSE(res) << c.name;
    const auto* errs = models::AsAccessErrors(res.error());
    ASSERT_NE(errs, nullptr) << c.name;
    EXPECT_EQ(errs->StatusCode, std::string(c.name) == "body status wins" ? 409 : c.status) << c.name;
    std::vector<std::string> got;
    for (const auto& e : errs->Errors) got.push_back(e.Message);
    EXPECT_EQ(got, c.messages) << c.name;
  }
  EXPECT_EQ(executor->Rejoins(), 0);
}

TEST_F(AccessClientBaseTest, OnlyARefusedAdminTokenStartsARejoin) {
  server.SetHandler([](const SeenRequest&) {
    return Answer{401, R"({"errors":[{"code":"UNAUTHORIZED","message":"bad"}]})"};
  });
  // A user's wrong password: no rejoin.
  Headers basic;
  utils::credentials::AuthProviderCredentials::SetBasicHeader(basic, "u", "wrong");
  auto user = base->Create(zv::Context::Background(), server.Url() + "/depotrix/api/security/auth/login",
                           "application/json", "{}", *http, basic);
  ASSERT_FALSE(user);
  EXPECT_EQ(models::AsAccessErrors(user.error())->Errors.size(), 1u);

  // The admin token refused: one rejoin.
  Headers admin;
  ASSERT_TRUE(creds->SetAuthHeader(admin, server.Url() + "/access/api/v1/users"));
  auto refused = base->Find(zv::Context::Background(), server.Url() + "/access/api/v1/users", *http, admin);
  ASSERT_FALSE(refused);
  EXPECT_EQ(models::AsAccessErrors(refused.error())->StatusCode, 401);
  ASSERT_TRUE(executor->WaitRejoins(1));
  EXPECT_EQ(executor->Rejoins(), 1);
}

TEST_F(AccessClientBaseTest, BodiesAndTraceHeader) {
  server.SetHandler([](const SeenRequest& r) {
    if (r.path == "/empty") return Answer{204, ""};
    return Answer{200, R"("x")"};
  });
  auto ctx = zv::Context::Background().WithValue(models::kTraceIdContextKey, std::string("trace-1"));
  auto empty = base->Create(ctx, server.Url() + "/empty", "text/plain", "tok", *http, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "{}");
  auto text = base->Find(ctx, server.Url() + "/text", *http, Headers{{"uber-trace-id", "mine"}});
  ASSERT_TRUE(text);
  EXPECT_EQ(clientbase::DecodeText(*text).value(), "x");
  EXPECT_EQ(server.RequestsTo("/empty").at(0).headers.Get("uber-trace-id"), "trace-1");
  EXPECT_EQ(server.RequestsTo("/text").at(0).headers.Get("uber-trace-id"), "mine");

  ASSERT_TRUE(base->Delete(ctx, server.Url() + "/del", *http, {}));
  EXPECT_EQ(server.RequestsTo("/del").at(0).method, "DELETE");
}

TEST(DecodeText, Forms) {
  EXPECT_EQ(clientbase::DecodeText("zvdp@abc").value(), "zvdp@abc");
  EXPECT_EQ(clientbase::DecodeText(R"("x")").value(), "x");
  EXPECT_FALSE(clientbase::DecodeText("{}"));
  EXPECT_FALSE(clientbase::DecodeText(R"({"a":1})"));
}

TEST(AppendTraceId, AbsentSupplierOrEmptyId) {
  auto ctx = zv::Context::Background();
  EXPECT_TRUE(AppendTraceId(ctx, nullptr, {}).empty());
  auto supplier = models::DefaultTraceIdSupplier();
  EXPECT_TRUE(AppendTraceId(ctx, &supplier, {}).empty());
}

}  // namespace
}  // namespace zv::accessclient::client
