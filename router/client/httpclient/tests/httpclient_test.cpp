#include "router/client/httpclient/httpclient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "platform/http/server/server.h"
#include "router/server/tracing/span/span.h"

namespace zv::router::client::httpclient {
namespace {

namespace fs = std::filesystem;

class HttpClientTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/router-httpclient-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("ZV_PRODUCT_HOME", dir_.c_str(), 1);
    auto created = application::home::TryCreate();
    ASSERT_TRUE(created);
    home_ = *created;
    server_ = std::make_unique<platform::http::Server>(
        platform::http::ServerOptions{}, [this](platform::http::ResponseWriter& w, platform::http::Request& r) {
          {
            std::lock_guard lock(mu_);
            seen_ = r.Headers();
          }
          w.WriteHeader(200);
          (void)w.Write("ok");
        });
    ASSERT_TRUE(server_->Start());
    url_ = "http://" + server_->Addresses().front() + "/x";
    auto holder = NewHolder(ctx_, application::nodeinfo::NewHolder({"zvgw", "abc"}, "node-1"), home_);
    ASSERT_TRUE(holder) << holder.error().Text();
    holder_ = *holder;
  }
  void TearDown() override {
    (void)server_->Stop(std::chrono::milliseconds(1000));
    fs::remove_all(dir_);
  }
  platform::http::Header Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  std::string dir_, url_;
  application::home::AppHomePtr home_;
  std::unique_ptr<platform::http::Server> server_;
  std::shared_ptr<Holder> holder_;
  std::mutex mu_;
  platform::http::Header seen_;
  zv::Context ctx_ = zv::Context::Background();
};

TEST_F(HttpClientTest, StampsIdentityAndReplacesCallerValues) {
  for (bool insecure : {false, true}) {
    ClientRequest req;
    req.url = url_;
    req.headers.Set("User-Agent", "curl");
    req.headers.Set("X-Zorvik-Node-Id", "forged");
    auto resp = insecure ? holder_->DoInsecure(ctx_, req) : holder_->Do(ctx_, req);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->status, 200);
    const auto h = Seen();
    EXPECT_EQ(h.Get("X-Zorvik-Service-Id"), "zvgw@abc");
    EXPECT_EQ(h.Values("X-Zorvik-Node-Id"), std::vector<std::string>{"node-1"});
    EXPECT_EQ(h.Get("User-Agent"), "Zorvik-Router/1.4.3");
  }
}

TEST_F(HttpClientTest, TraceHeaderFollowsSpanOrIsFresh) {
  const auto span = server::tracing::NewSpan(std::nullopt);
  ClientRequest req;
  req.url = url_;
  ASSERT_TRUE(holder_->Do(server::tracing::ContextWithSpan(ctx_, span), req));
  EXPECT_EQ(Seen().Get("uber-trace-id"), span.String());

  ASSERT_TRUE(holder_->Do(ctx_, req));
  auto fresh = server::tracing::ParseSpanContext(Seen().Get("uber-trace-id"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->flags, 0);
  EXPECT_EQ(fresh->parent_id, 0u);
  EXPECT_NE(fresh->TraceIdText(), span.TraceIdText());
}

TEST_F(HttpClientTest, ReloadFailsWithoutHomeOrListing) {
  EXPECT_EQ(holder_->LoadTrustedCAs(ctx_, nullptr).error().Text(), "CAs home path wasn't provided");
  fs::remove_all(home_->TrustedCertsDir());
  auto st = holder_->LoadTrustedCAs(ctx_, home_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), testing::StartsWith("failed reading TLS CA files: "));
  // The previous verifying client stays in use.
  ClientRequest req;
  req.url = url_;
  EXPECT_TRUE(holder_->Do(ctx_, req));
}

TEST(NewHolder, RefusesMissingArguments) {
  EXPECT_FALSE(NewHolder(zv::Context::Background(), nullptr, nullptr));
}

}  // namespace
}  // namespace zv::router::client::httpclient
