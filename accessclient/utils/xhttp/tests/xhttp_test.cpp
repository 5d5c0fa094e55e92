#include "accessclient/utils/xhttp/xhttp.h"

#include <gtest/gtest.h>

#include "accessclient/service/testing/fake_server.h"

namespace zv::accessclient::utils::xhttp {
namespace {

using accessclient::testing::Answer;
using accessclient::testing::FakeServer;
using accessclient::testing::SeenRequest;

std::shared_ptr<HTTPClient> Built() { return NewBuilder()->CustomDialTimeout(60).Build(); }

TEST(SharedClients, EachTlsModeHasItsOwnSetup) {
  // An insecure builder built first must not switch off checks for others.
  auto insecure = NewBuilder();
  insecure->SetInsecure(true).CustomDialTimeout(61);
  auto a = std::dynamic_pointer_cast<HTTPClientImpl>(insecure->Build());
  auto b = std::dynamic_pointer_cast<HTTPClientImpl>(NewBuilder()->CustomDialTimeout(61).Build());
  auto c = std::dynamic_pointer_cast<HTTPClientImpl>(NewBuilder()->CustomDialTimeout(61).Build());
  ASSERT_TRUE(a && b && c);
  EXPECT_FALSE(a->shared_client()->Options().tls.verify);
  EXPECT_TRUE(b->shared_client()->Options().tls.verify);
  EXPECT_NE(a->shared_client(), b->shared_client());
  EXPECT_EQ(b->shared_client(), c->shared_client());
  EXPECT_FALSE(b->shared_client()->Options().keep_alive);
  EXPECT_EQ(b->shared_client()->Options().connect_timeout, std::chrono::seconds(61));
}

TEST(SharedClients, ProxyClientFollowsTheConfiguredProxy) {
  models::ProxyConfig cfg;
  cfg.Host = "proxy.example";
  cfg.Port = 3128;
  cfg.User = "u";
  cfg.Password = "p";
  SetProxyConfigFunc([&cfg] { return std::pair{true, cfg}; });
  auto proxied = std::dynamic_pointer_cast<HTTPClientImpl>(NewBuilder()->Proxy(true).CustomDialTimeout(60).Build());
  auto plain = std::dynamic_pointer_cast<HTTPClientImpl>(NewBuilder()->CustomDialTimeout(60).Build());
  SetProxyConfigFunc(nullptr);
  const auto& opts = proxied->shared_client()->Options().proxy;
  EXPECT_EQ(opts.url, "http://proxy.example:3128");
  EXPECT_EQ(opts.username, "u");
  EXPECT_EQ(opts.password, "p");
  EXPECT_TRUE(proxied->proxy_enabled());
  EXPECT_EQ(plain->shared_client()->Options().proxy.url, "");
}

TEST(Sending, HeadersAndContentTypes) {
  FakeServer server;
  auto client = Built();
  const std::string url = server.Url() + "/x";

  struct Case {
    const char* name;
    std::function<Result<Response>()> send;
    std::string method;
    std::string content_type;
  };
  const Case cases[] = {
      {"get has json type", [&] { return client->Get(url, {}); }, "GET", "application/json"},
      {"delete is always json", [&] { return client->Delete(url, "text/plain", {}); }, "DELETE", "application/json"},
      {"post keeps its type", [&] { return client->Post(url, "text/plain", "tok", {}); }, "POST", "text/plain"},
      {"header map wins over type",
       [&] { return client->Post(url, "text/plain", "b", Headers{{"content-type", "application/xml"}}); }, "POST",
       "application/xml"},
      {"put", [&] { return client->Put(url, "application/json", "{}", {}); }, "PUT", "application/json"},
      {"patch", [&] { return client->Patch(url, "application/json", "{}", {}); }, "PATCH", "application/json"},
  };
  for (const auto& c : cases) {
    const auto before = server.Requests().size();
    auto res = c.send();
    ASSERT_TRUE(res) << c.name << ": " << res.error().Text();
    auto seen = server.Requests();
    ASSERT_EQ(seen.size(), before + 1) << c.name;
    EXPECT_EQ(seen.back().method, c.method) << c.name;
    EXPECT_EQ(seen.back().headers.Values("Content-Type"), std::vector<std::string>{c.content_type}) << c.name;
  }
}

TEST(Sending, StatusBoundaries) {
  FakeServer server;
  server.SetHandler([](const SeenRequest& r) {
    return Answer{std::stoi(r.path.substr(1)), R"({"errors":[]})"};
  });
  auto client = Built();

  auto ok = client->Get(server.Url() + "/399", {});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 399);

  auto bad = client->Get(server.Url() + "/400", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "Failed to access :" + server.Url() + "/400 return status code : 400");
  ASSERT_NE(bad.error().As<StatusError>(), nullptr);
  EXPECT_EQ(bad.error().As<StatusError>()->response().body, R"({"errors":[]})");
  EXPECT_EQ(StatusOf(bad.error()), 400);

  auto no_content = client->Get(server.Url() + "/204", {});
  ASSERT_TRUE(no_content);
  EXPECT_EQ(no_content->status_text, "204 No Content");
}

TEST(Sending, BasicAuthOnlyFromTheBuiltClient) {
  FakeServer server;
  auto builder = NewBuilder();
  builder->User("lost").Password("lost");
  auto built = builder->Build();
  ASSERT_TRUE(built->Get(server.Url() + "/a", {}));
  built->User("admin").Password("pw");
  ASSERT_TRUE(built->Get(server.Url() + "/b", {}));
  EXPECT_FALSE(server.RequestsTo("/a").at(0).headers.Has("Authorization"));
  EXPECT_EQ(server.RequestsTo("/b").at(0).headers.Get("Authorization"), "Basic YWRtaW46cHc=");
}

TEST(Sending, TransportFailureAndUnbuiltClient) {
  auto refused = Built()->Get("http://127.0.0.1:1/x", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(StatusOf(refused.error()), 0);
  EXPECT_FALSE(NewBuilder()->Get("http://127.0.0.1:1/x", {}));
  EXPECT_FALSE(Built()->Get("", {}));  // an endpoint missing from the table
}

TEST(Sending, OversizedBodyIsRefused) {
  FakeServer server;
  server.SetHandler([](const SeenRequest&) { return Answer{200, std::string(kMaxResponseBytes + 1, 'x'), "text/plain"}; });
  auto res = Built()->Get(server.Url() + "/big", {});
  EXPECT_FALSE(res);
}

}  // namespace
}  // namespace zv::accessclient::utils::xhttp
