#include "router/client/httpclient/httpclient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "platform/http/server/server.h"
#include "platform/http/testing/pki.h"
#include "platform/testing/temp_dir.h"
#include "router/client/testsupport/support.h"
#include "router/utils/log/log.h"
#include "platform/tracing/span.h"

namespace zv::router::client::httpclient {
namespace {

namespace fs = std::filesystem;

class HttpClientTest : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZV_PRODUCT_HOME", dir_.c_str(), 1);
    auto created = utils::home::TryCreate();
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
    auto holder = NewHolder(ctx_, utils::nodeinfo::NewHolder({"zvgw", "abc"}, "node-1"), home_);
    ASSERT_TRUE(holder) << holder.error().Text();
    holder_ = *holder;
  }
  void TearDown() override {
    (void)server_->Stop(std::chrono::milliseconds(1000));
  }
  platform::http::Header Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  platform::testing::TempDir tmp_{"router-httpclient"};
  const std::string dir_ = tmp_.Path();
  std::string url_;
  utils::home::AppHomePtr home_;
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
  const auto span = platform::tracing::NewSpan(std::nullopt);
  ClientRequest req;
  req.url = url_;
  ASSERT_TRUE(holder_->Do(platform::tracing::ContextWithSpan(ctx_, span), req));
  EXPECT_EQ(Seen().Get("uber-trace-id"), span.String());

  ASSERT_TRUE(holder_->Do(ctx_, req));
  auto fresh = platform::tracing::ParseSpanContext(Seen().Get("uber-trace-id"));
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

TEST_F(HttpClientTest, ReloadTrustsTheRouterCertificateFilesAndSkipsOthers) {
  const auto pki = platform::http::testing::MakePki();
  platform::http::ServerOptions o;
  auto tls = std::make_shared<platform::http::TlsServerOptions>();
  tls->cert_pem = pki.server_cert_pem;
  tls->key_pem = pki.server_key_pem;
  o.tls = tls;
  platform::http::Server server(o, [](platform::http::ResponseWriter& w, platform::http::Request&) {
    w.WriteHeader(200);
  });
  ASSERT_TRUE(server.Start());
  ClientRequest req;
  req.url = "https://" + server.Addresses().front() + "/x";

  // The platform's root is not trusted until its file is loaded.
  EXPECT_FALSE(holder_->Do(ctx_, req));
  EXPECT_TRUE(holder_->DoInsecure(ctx_, req));

  const std::string ca = home_->TrustedCertsDir() + "/a-root.crt";
  const std::string key_only = home_->TrustedCertsDir() + "/b-key.crt";
  std::ofstream(ca) << pki.ca_pem;
  std::ofstream(key_only) << pki.server_key_pem;
  testsupport::LogCapture logs(utils::log::Level::kInfo);
  ASSERT_TRUE(holder_->LoadTrustedCAs(ctx_, home_));
  EXPECT_THAT(logs.With("Failed loading TLS CA file '" + key_only + "'. will not be added to trusted CAs"),
              testing::SizeIs(1));
  const auto loaded = logs.With("successfully loaded as trusted CAs");
  ASSERT_THAT(loaded, testing::SizeIs(1));
  EXPECT_THAT(loaded[0], testing::HasSubstr("[" + ca + "]"));
  auto resp = holder_->Do(ctx_, req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  (void)server.Stop(std::chrono::milliseconds(1000));
}

TEST(HolderTimeout, BoundsEachExchangeOnBothClients) {
  const zv::platform::testing::TempDir temp_dir("router-httpclient");
  const std::string& dir = temp_dir.Path();
  ::setenv("ZV_PRODUCT_HOME", dir.c_str(), 1);
  auto home = utils::home::TryCreate();
  ASSERT_TRUE(home);
  HolderOptions options;
  options.timeout = std::chrono::milliseconds(300);
  auto holder = NewHolder(zv::Context::Background(), utils::nodeinfo::NewHolder({"zvgw", "abc"}, "node-1"),
                          *home, options);
  ASSERT_TRUE(holder);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  platform::http::Server server(platform::http::ServerOptions{},
                                [gate](platform::http::ResponseWriter& w, platform::http::Request&) {
                                  gate.wait();
                                  w.WriteHeader(200);
                                });
  ASSERT_TRUE(server.Start());
  ClientRequest req;
  req.url = "http://" + server.Addresses().front() + "/slow";
  // The caller's context would allow far more.
  auto [ctx, cancel] = zv::WithTimeout(zv::Context::Background(), std::chrono::minutes(1));
  for (bool insecure : {false, true}) {
    auto resp = insecure ? (*holder)->DoInsecure(ctx, req) : (*holder)->Do(ctx, req);
    ASSERT_FALSE(resp) << insecure;
    EXPECT_TRUE(resp.error().Is(zv::ErrorKind::kDeadlineExceeded)) << resp.error().Text();
  }
  cancel();
  release.set_value();
  (void)server.Stop(std::chrono::milliseconds(1000));
}

TEST(NewHolder, RefusesMissingArguments) {
  EXPECT_FALSE(NewHolder(zv::Context::Background(), nullptr, nullptr));
}

}  // namespace
}  // namespace zv::router::client::httpclient
