// HandlerContext behind a real server and router.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commons/rest/handler_context.h"
#include "platform/http/client/client.h"
#include "platform/http/server/router.h"
#include "platform/http/server/server.h"

namespace zv::commons::rest {
namespace {

struct Item {
  std::string name;
  int count = 0;
};
void from_json(const nlohmann::json& j, Item& i) {
  j.at("name").get_to(i.name);
  j.at("count").get_to(i.count);
}
void to_json(nlohmann::json& j, const Item& i) { j = {{"name", i.name}, {"count", i.count}}; }

// Counts the bytes the handler writes, so the test sees which writer
// CastFullContext hands over.
class CountingWriter : public http::ResponseWriter {
 public:
  explicit CountingWriter(http::ResponseWriter& w) : w_(w) {}
  http::Header& Headers() override { return w_.Headers(); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  void WriteHeaderNow() override { w_.WriteHeaderNow(); }
  Status Write(std::string_view data) override {
    w_.Headers().Set("X-Wrapped", "yes");
    return w_.Write(data);
  }
  Status Flush() override { return w_.Flush(); }
  int StatusCode() const override { return w_.StatusCode(); }
  bool Written() const override { return w_.Written(); }
  bool Committed() const override { return w_.Committed(); }
  std::uint64_t BytesWritten() const override { return w_.BytesWritten(); }
  Result<std::unique_ptr<http::HijackedConn>> Hijack() override { return w_.Hijack(); }

 private:
  http::ResponseWriter& w_;
};

class RestServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http::Router router;
    router.Handle("POST", "/items/:id", CastContext([](HandlerContext& c) {
                    Item item;
                    if (!c.Bind(item)) return;
                    c.Header("X-Id", c.Param("id"));
                    item.count += 1;
                    c.JSON(201, item);
                  }));
    router.Handle("GET", "/ip", CastContext([](HandlerContext& c) { c.String(200, c.ClientIP()); }));
    auto wrapped = router.Group("/wrapped", [](http::ResponseWriter& w, http::Request& r, const http::Next& next) {
      CountingWriter counting(w);
      next(counting, r);
    });
    wrapped.Handle("GET", "/full", CastFullContext([](HandlerContext& c, http::Request& r, http::ResponseWriter& w) {
                     EXPECT_EQ(&c.Request(), &r);
                     (void)w.Write("direct");
                   }));
    server_ = std::make_unique<http::Server>(http::ServerOptions{}, router.AsHandler());
    ASSERT_TRUE(server_->Start());
    http::ClientOptions options;
    options.base_url = "http://" + server_->Addresses()[0];
    client_ = std::make_unique<http::Client>(options);
  }
  void TearDown() override {
    if (server_) (void)server_->Stop(std::chrono::seconds(5));
  }

  std::unique_ptr<http::Server> server_;
  std::unique_ptr<http::Client> client_;
};

TEST_F(RestServerTest, BindsAndAnswersJSON) {
  auto ok = client_->Post(zv::Context::Background(), "/items/42", "application/json", R"({"name":"n","count":1})");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->status, 201);
  EXPECT_EQ(ok->headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(ok->headers.Get("X-Id"), "42");
  EXPECT_EQ(nlohmann::json::parse(ok->body), (nlohmann::json{{"name", "n"}, {"count", 2}}));

  auto bad = client_->Post(zv::Context::Background(), "/items/42", "application/json", "{broken");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_FALSE(bad->headers.Has("X-Id"));
}

TEST_F(RestServerTest, ClientIPOverLoopbackTakesTheRouterEntry) {
  auto plain = client_->Get(zv::Context::Background(), "/ip");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, "127.0.0.1");

  auto forwarded = client_->Get(zv::Context::Background(), "/ip", {{"X-Forwarded-For", "6.6.6.6, 203.0.113.5"}});
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(forwarded->body, "203.0.113.5");
}

TEST_F(RestServerTest, FullContextGetsTheInstalledWriter) {
  auto got = client_->Get(zv::Context::Background(), "/wrapped/full");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "direct");
  EXPECT_EQ(got->headers.Get("X-Wrapped"), "yes");
}

}  // namespace
}  // namespace zv::commons::rest
