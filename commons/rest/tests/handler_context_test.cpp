#include "commons/rest/handler_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/testing/recorder.h"

namespace zv::commons::rest {
namespace {

using http::testing::MakeRequest;
using http::testing::ResponseRecorder;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Item {
  std::string name;
  int count = 0;
};
void from_json(const nlohmann::json& j, Item& i) {
  j.at("name").get_to(i.name);
  if (j.contains("count")) {
    const auto& c = j.at("count");
    i.count = c.is_string() ? std::stoi(c.get<std::string>()) : c.get<int>();
  }
}
void to_json(nlohmann::json& j, const Item& i) { j = {{"name", i.name}, {"count", i.count}}; }

struct Fixture {
  Fixture(std::string method, std::string target, http::Header headers = {}, std::string body = "")
      : req(MakeRequest(std::move(method), std::move(target), std::move(headers), std::move(body))),
        ctx(NewHandlerContext(rec, req)) {}
  http::Request req;
  ResponseRecorder rec;
  std::unique_ptr<HandlerContext> ctx;
};

TEST(BindTest, DecodesByMethodAndContentType) {
  struct Case {
    std::string name, method, target, content_type, body;
  };
  const Case cases[] = {
      {"query for GET", "GET", "/x?name=a&count=3", "application/json", R"({"name":"ignored"})"},
      {"json body", "POST", "/x", "application/json; charset=utf-8", R"({"name":"a","count":3})"},
      {"json when type unknown", "PUT", "/x", "", R"({"name":"a","count":3})"},
      {"yaml body", "POST", "/x", "application/x-yaml", "name: a\ncount: 3\n"},
      {"form body", "POST", "/x", "application/x-www-form-urlencoded", "name=a&count=3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.method, c.target, {{"Content-Type", c.content_type}}, c.body);
    Item item;
    ASSERT_TRUE(f.ctx->Bind(item)) << c.name;
    EXPECT_EQ(item.name, "a");
    EXPECT_EQ(item.count, 3);
    EXPECT_FALSE(f.rec.Written());
  }
}

TEST(BindTest, FailureAnswers400AndRecordsTheError) {
  struct Case {
    std::string name, body;
    bool json_only;
  };
  const Case cases[] = {
      {"malformed json", "{\"name\":", false},
      {"missing field", R"({"count":1})", false},
      {"BindJSON ignores the yaml type", "name: a", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f("POST", "/x", {{"Content-Type", c.json_only ? "application/x-yaml" : "application/json"}}, c.body);
    Item item;
    auto st = c.json_only ? f.ctx->BindJSON(item) : f.ctx->Bind(item);
    ASSERT_FALSE(st);
    EXPECT_EQ(f.rec.StatusCode(), 400);
    EXPECT_TRUE(f.rec.Written());
    const auto* errors = f.req.Values().Get<std::vector<Error>>(kErrorsKey);
    ASSERT_NE(errors, nullptr);
    ASSERT_EQ(errors->size(), 1u);
    EXPECT_EQ((*errors)[0].Text(), st.error().Text());
  }
}

TEST(BindTest, ShouldBindBodyWithKeepsTheBodyAndDoesNotAnswer) {
  Fixture f("POST", "/x", {}, R"({"name":"a","count":2})");
  Item first, second;
  ASSERT_TRUE(f.ctx->ShouldBindBodyWith(first, BodyDecoder::kJSON));
  ASSERT_TRUE(f.ctx->ShouldBindBodyWith(second, BodyDecoder::kJSON));
  EXPECT_EQ(second.name, "a");
  EXPECT_EQ(second.count, 2);

  Item bad;
  // Read as a form the body has no "name" field; the failure leaves the answer to the handler.
  EXPECT_FALSE(f.ctx->ShouldBindBodyWith(bad, BodyDecoder::kForm));
  EXPECT_FALSE(f.rec.Written());
}

class FailingBody : public http::BodyReader {
 public:
  Result<std::size_t> Read(std::span<char>) override { return Fail(Error("connection reset", ErrorKind::kIo)); }
  bool Done() const override { return false; }
};

TEST(RequestTest, RawDataAndItsReadError) {
  Fixture f("POST", "/x", {}, "raw bytes");
  EXPECT_EQ(f.ctx->GetRawData().value(), "raw bytes");

  http::Request broken(http::Request::Line{"POST", "/x", 11}, {}, std::make_shared<FailingBody>());
  ResponseRecorder rec;
  auto ctx = NewHandlerContext(rec, broken);
  auto data = ctx->GetRawData();
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().Text(), "connection reset");
}

TEST(RequestTest, QueryForms) {
  Fixture f("GET", "/x?a=&b=1&b=2&m[x]=1&m[y]=2&m[x]=3&m[]=no&mm[z]=no&c=%20d");
  EXPECT_EQ(f.ctx->DefaultQuery("a", "def"), "");
  EXPECT_EQ(f.ctx->DefaultQuery("missing", "def"), "def");
  EXPECT_EQ(f.ctx->Query("b"), "1");
  EXPECT_EQ(f.ctx->Query("missing"), "");
  EXPECT_EQ(f.ctx->Query("c"), " d");
  EXPECT_THAT(f.ctx->QueryArray("b"), ElementsAre("1", "2"));
  EXPECT_THAT(f.ctx->QueryArray("missing"), IsEmpty());
  EXPECT_EQ(f.ctx->QueryMap("m"), (std::map<std::string, std::string>{{"x", "1"}, {"y", "2"}}));
  EXPECT_THAT(f.ctx->QueryMap("b"), IsEmpty());
}

TEST(RequestTest, HeadersAndContentType) {
  struct Case {
    std::string header, want;
  };
  const Case cases[] = {
      {"application/json; charset=utf-8", "application/json"},
      {"text/plain charset", "text/plain"},
      {"application/xml", "application/xml"},
      {"", ""},
  };
  for (const auto& c : cases) {
    Fixture f("POST", "/x", {{"content-type", c.header}});
    EXPECT_EQ(f.ctx->ContentType(), c.want) << c.header;
    EXPECT_EQ(f.ctx->GetHeader("CONTENT-TYPE"), c.header);
  }
}

TEST(RequestTest, ClientIPTrustsForwardedHeadersOnlyFromTheLocalRouter) {
  struct Case {
    std::string name, peer;
    http::Header headers;
    std::string want;
  };
  const Case cases[] = {
      {"remote peer", "192.0.2.10:5555", {}, "192.0.2.10"},
      {"remote peer forging X-Forwarded-For", "192.0.2.10:5555", {{"X-Forwarded-For", "10.9.9.9"}}, "192.0.2.10"},
      {"remote peer forging X-Real-Ip", "192.0.2.10:5555", {{"X-Real-Ip", "10.9.9.9"}}, "192.0.2.10"},
      {"remote v6 peer", "[2001:db8::1]:443", {{"X-Forwarded-For", "10.9.9.9"}}, "2001:db8::1"},
      {"loopback: router's entry is last", "127.0.0.1:4000", {{"X-Forwarded-For", "6.6.6.6, 198.51.100.7 "}},
       "198.51.100.7"},
      {"loopback: last of several header lines", "127.0.0.1:4000",
       {{"X-Forwarded-For", "6.6.6.6"}, {"X-Forwarded-For", "198.51.100.7"}}, "198.51.100.7"},
      {"loopback: X-Real-Ip without X-Forwarded-For", "127.0.0.2:4000", {{"X-Real-Ip", " 198.51.100.8 "}},
       "198.51.100.8"},
      {"loopback: empty last entry falls back", "[::1]:4000", {{"X-Forwarded-For", "6.6.6.6, "}}, "::1"},
      {"loopback: nothing forwarded", "127.0.0.1:4000", {}, "127.0.0.1"},
      {"v4-mapped loopback", "[::ffff:127.0.0.1]:4000", {{"X-Forwarded-For", "198.51.100.9"}}, "198.51.100.9"},
      {"unsplittable peer", "garbage", {{"X-Forwarded-For", "10.9.9.9"}}, ""},
  };
  for (const auto& c : cases) {
    Fixture f("GET", "/x", c.headers);
    f.req.SetPeer(c.peer, "127.0.0.1:80", false);
    EXPECT_EQ(f.ctx->ClientIP(), c.want) << c.name;
  }
}

TEST(RequestTest, StoreAndContextBehaviour) {
  Fixture f("GET", "/x");
  EXPECT_FALSE(f.ctx->Get("k").has_value());
  f.ctx->Set("k", 1);
  f.ctx->Set("k", std::string("v"));
  ASSERT_TRUE(f.ctx->Get("k").has_value());
  EXPECT_EQ(std::any_cast<std::string>(*f.ctx->Get("k")), "v");
  EXPECT_EQ(std::any_cast<std::string>(f.ctx->Value(std::string("k"))), "v");
  EXPECT_EQ(std::any_cast<http::Request*>(f.ctx->Value(0)), &f.req);
  EXPECT_FALSE(f.ctx->Value(std::string("unset")).has_value());
  EXPECT_FALSE(f.ctx->Value(1).has_value());
  EXPECT_FALSE(f.ctx->Done());
  EXPECT_FALSE(f.ctx->Err().has_value());
  EXPECT_FALSE(f.ctx->Deadline().has_value());
}

TEST(AnswerTest, RenderedAnswers) {
  struct Case {
    std::string name;
    std::function<void(HandlerContext&)> answer;
    int status;
    std::string content_type, body;
  };
  const Case cases[] = {
      {"json", [](HandlerContext& c) { c.JSON(201, Item{"a", 1}); }, 201, std::string(kJSONContentType),
       R"({"count":1,"name":"a"})"},
      {"yaml", [](HandlerContext& c) { c.YAML(200, Item{"a: b", 1}); }, 200, std::string(kYAMLContentType),
       "count: 1\nname: \"a: b\"\n"},
      {"string with values", [](HandlerContext& c) { c.String(200, "%s=%d", "n", 5); }, 200,
       std::string(kTextContentType), "n=5"},
      {"string without values is not a format", [](HandlerContext& c) { c.String(200, "100%d done"); }, 200,
       std::string(kTextContentType), "100%d done"},
      {"data", [](HandlerContext& c) { c.Data(202, "application/octet-stream", "\x01\x02"); }, 202,
       "application/octet-stream", "\x01\x02"},
      {"no body for 204", [](HandlerContext& c) { c.JSON(204, Item{"a", 1}); }, 204, std::string(kJSONContentType),
       ""},
      {"no body for 304", [](HandlerContext& c) { c.String(304, "x"); }, 304, std::string(kTextContentType), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f("GET", "/x");
    c.answer(*f.ctx);
    EXPECT_EQ(f.rec.StatusCode(), c.status);
    EXPECT_EQ(f.rec.Headers().Get("Content-Type"), c.content_type);
    EXPECT_EQ(f.rec.Body(), c.body);
    EXPECT_TRUE(f.rec.Written());
  }
}

TEST(AnswerTest, HeaderStatusAndRedirect) {
  Fixture f("GET", "/x");
  f.ctx->Header("X-A", "1");
  f.ctx->Header("X-A", "");
  EXPECT_FALSE(f.rec.Headers().Has("X-A"));
  f.ctx->Status(418);
  EXPECT_EQ(f.rec.StatusCode(), 418);

  for (int status : {201, 300, 302, 308}) {
    Fixture g("GET", "/x");
    g.ctx->Redirect(status, "/there");
    EXPECT_EQ(g.rec.StatusCode(), status);
    EXPECT_EQ(g.rec.Headers().Get("Location"), "/there");
  }
  for (int status : {200, 299, 309, 404}) {
    Fixture g("GET", "/x");
    EXPECT_THROW(g.ctx->Redirect(status, "/there"), std::invalid_argument) << status;
  }
}

TEST(AnswerTest, DataFromReaderCopiesTheSourceWithHeaders) {
  Fixture f("GET", "/x");
  http::StringBody source(std::string(100'000, 'z'));
  f.ctx->DataFromReader(200, 100'000, "application/zip", source, {{"Content-Disposition", "attachment"}});
  EXPECT_EQ(f.rec.Body(), std::string(100'000, 'z'));
  EXPECT_EQ(f.rec.Headers().Get("Content-Length"), "100000");
  EXPECT_EQ(f.rec.Headers().Get("Content-Type"), "application/zip");
  EXPECT_EQ(f.rec.Headers().Get("Content-Disposition"), "attachment");
}

class GoneWriter : public ResponseRecorder {
 public:
  Status Flush() override {
    if (auto s = ResponseRecorder::Flush(); !s) return s;
    if (Flushes() >= 2) return Fail(Error("client gone", ErrorKind::kIo));
    return Ok();
  }
};

TEST(AnswerTest, StreamStopsOnFalseOrWhenTheClientIsGone) {
  Fixture f("GET", "/x");
  int calls = 0;
  EXPECT_FALSE(f.ctx->Stream([&](http::ResponseWriter& w) {
    (void)w.Write("chunk");
    return ++calls < 3;
  }));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(f.rec.Flushes(), 3);

  auto req = MakeRequest("GET", "/x");
  GoneWriter gone;
  auto ctx = NewHandlerContext(gone, req);
  calls = 0;
  EXPECT_TRUE(ctx->Stream([&](http::ResponseWriter&) { return ++calls < 100; }));
  EXPECT_EQ(calls, 2);
}

TEST(CopyOfTest, CopyIsIndependentAndReadOnly) {
  Fixture f("GET", "/x?q=1");
  f.req.SetRoute("/x", {{"id", "7"}});
  f.ctx->Set("shared", 1);
  auto copy = CopyOf(*f.ctx);
  ASSERT_NE(copy.get(), f.ctx.get());
  EXPECT_EQ(copy->Param("id"), "7");
  EXPECT_EQ(copy->Query("q"), "1");
  EXPECT_TRUE(copy->Get("shared").has_value());

  copy->Set("only-copy", 2);
  f.ctx->Set("only-original", 3);
  EXPECT_FALSE(f.ctx->Get("only-copy").has_value());
  EXPECT_FALSE(copy->Get("only-original").has_value());
  EXPECT_THROW(copy->JSON(200, 1), std::logic_error);

  // The copy outlives the request it came from.
  f.ctx.reset();
  EXPECT_EQ(copy->Param("id"), "7");
}

class ForeignContext final : public HandlerContext {
 public:
  std::string ClientIP() const override { return ""; }
  std::string ContentType() const override { return ""; }
  std::string GetHeader(std::string_view) const override { return ""; }
  Result<std::string> GetRawData() override { return std::string(); }
  std::string Param(std::string_view) const override { return ""; }
  std::string Query(std::string_view) const override { return ""; }
  std::string DefaultQuery(std::string_view, std::string_view) const override { return ""; }
  std::vector<std::string> QueryArray(std::string_view) const override { return {}; }
  std::map<std::string, std::string> QueryMap(std::string_view) const override { return {}; }
  std::optional<std::any> Get(std::string_view) const override { return std::nullopt; }
  void Set(std::string, std::any) override {}
  void Header(std::string_view, std::string_view) override {}
  void Status(int) override {}
  void Data(int, std::string_view, std::string_view) override {}
  void DataFromReader(int, std::int64_t, std::string_view, http::BodyReader&,
                      const std::map<std::string, std::string>&) override {}
  void Redirect(int, std::string_view) override {}
  bool Stream(const std::function<bool(http::ResponseWriter&)>&) override { return false; }
  std::any Value(const ValueKey&) const override { return {}; }
  const zv::Context& AsContext() const override { return ctx_; }
  const http::Request& Request() const override { return req_; }

 protected:
  void Render(int, std::string_view, std::string_view) override {}
  Result<nlohmann::json> DecodeRequest() override { return nlohmann::json(); }
  Result<nlohmann::json> DecodeBody(BodyDecoder) override { return nlohmann::json(); }
  Result<nlohmann::json> DecodeKeptBody(BodyDecoder) override { return nlohmann::json(); }
  void AbortWithError(const Error&) override {}

 private:
  zv::Context ctx_ = zv::Context::Background();
  http::Request req_ = MakeRequest("GET", "/");
};

TEST(CopyOfTest, ForeignOrNullIsReturnedAsIs) {
  ForeignContext foreign;
  EXPECT_EQ(CopyOf(foreign).get(), &foreign);
  EXPECT_EQ(CopyOf(nullptr), nullptr);
}

}  // namespace
}  // namespace zv::commons::rest
