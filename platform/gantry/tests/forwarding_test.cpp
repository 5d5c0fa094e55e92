#include "platform/gantry/forwarding.h"

#include "platform/gantry/field_list.h"

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace zv::platform::gantry {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Records the engine's fields as the policy names them.
class Recorder final : public FieldWriter {
 public:
  std::string& Begin(std::string_view name) override {
    fields.emplace_back(std::string(name), std::string());
    return fields.back().second;
  }
  void End() override {}
  Fields fields;
};

// Whether `value` reads as `pattern`, where each "{id}" stands for a
// lower-case hex id of 1 to 16 digits (the random span ids).
bool Matches(std::string_view pattern, std::string_view value) {
  constexpr std::string_view kId = "{id}";
  while (true) {
    const size_t at = pattern.find(kId);
    if (at == std::string_view::npos) return pattern == value;
    if (value.substr(0, at) != pattern.substr(0, at)) return false;
    value.remove_prefix(at);
    pattern.remove_prefix(at + kId.size());
    size_t digits = 0;
    while (digits < value.size() && std::isxdigit(static_cast<unsigned char>(value[digits]))) ++digits;
    if (digits == 0 || digits > 16) return false;
    value.remove_prefix(digits);
  }
}

struct Case {
  const char* name = {};
  Fields client = {};                  // the request's fields, hop-by-hop ones already gone
  std::vector<std::string> kept = {};  // those that go on as they are
  Fields ours = {};                    // the engine's, in order
  // The request and its frontend, beyond the defaults of the loop below.
  std::string_view prefix = {};
  bool replaced = false;
  bool tls = false;
  bool trace = false;
  std::string_view hop_header = {};
  Fields set = {};
  std::vector<std::string> remove = {};
};

TEST(ForwardedFieldsTest, Policy) {
  const Fields base = {{"X-Forwarded-For", "10.0.0.9"},
                       {"X-Forwarded-Host", "front.test"},
                       {"X-Forwarded-Proto", "http"}};
  auto with = [&base](Fields before, Fields after) {
    Fields all = std::move(before);
    all.insert(all.end(), base.begin(), base.end());
    all.insert(all.end(), after.begin(), after.end());
    return all;
  };
  const Case cases[] = {
      {.name = "a plain request gets the three X-Forwarded fields",
       .client = {{"Accept", "*/*"}, {"User-Agent", "t"}},
       .kept = {"Accept", "User-Agent"},
       .ours = base},
      {.name = "X-Forwarded-For: the client's fields, joined, then the client's address",
       .client = {{"X-Forwarded-For", "1.1.1.1"}, {"Accept", "a"}, {"x-forwarded-for", "2.2.2.2, 3.3.3.3"}},
       .kept = {"Accept"},
       .ours = {{"X-Forwarded-For", "1.1.1.1, 2.2.2.2, 3.3.3.3, 10.0.0.9"},
                {"X-Forwarded-Host", "front.test"},
                {"X-Forwarded-Proto", "http"}}},
      {.name = "an empty X-Forwarded-For adds nothing",
       .client = {{"X-Forwarded-For", ""}},
       .ours = base},
      {.name = "the client's X-Forwarded-Host and -Proto are replaced, in any case",
       .client = {{"X-Forwarded-Host", "evil.test"}, {"x-forwarded-proto", "http"}},
       .ours = {{"X-Forwarded-For", "10.0.0.9"}, {"X-Forwarded-Host", "front.test"}, {"X-Forwarded-Proto", "https"}},
       .tls = true},
      {.name = "a stripped prefix replaces the client's X-Forwarded-Prefix",
       .client = {{"X-Forwarded-Prefix", "/forged/"}},
       .ours = with({{"X-Forwarded-Prefix", "/svc/"}}, {}),
       .prefix = "/svc/"},
      {.name = "without a strip rule the client's X-Forwarded-Prefix goes on",
       .client = {{"X-Forwarded-Prefix", "/theirs/"}},
       .kept = {"X-Forwarded-Prefix"},
       .ours = base},
      {.name = "a replaced path replaces the client's X-Replaced-Path",
       .client = {{"x-replaced-path", "/forged"}},
       .ours = with({{"X-Replaced-Path", "/old/a"}}, {}),
       .replaced = true},
      {.name = "without a replace rule the client's X-Replaced-Path goes on",
       .client = {{"X-Replaced-Path", "/theirs"}},
       .kept = {"X-Replaced-Path"},
       .ours = base},
      {.name = "the trace context becomes a child of the client's first",
       .client = {{"uber-trace-id", "abc:def:0:1"}, {"Uber-Trace-Id", "zzz:yyy:0:1"}},
       .ours = with({}, {{"uber-trace-id", "abc:{id}:def:1"}}),
       .trace = true},
      {.name = "without one a trace begins",
       .ours = with({}, {{"uber-trace-id", "{id}:{id}:0:0"}}),
       .trace = true},
      {.name = "without tracing the client's trace field goes on",
       .client = {{"uber-trace-id", "abc:def:0:1"}},
       .kept = {"uber-trace-id"},
       .ours = base},
      {.name = "the hop count goes up by one, last",
       .client = {{"x-proxy-hops", "7"}},
       .ours = with({}, {{"X-Proxy-Hops", "3"}}),
       .hop_header = "X-Proxy-Hops"},
      {.name = "the frontend's fields replace the client's; its Host is not written",
       .client = {{"x-added", "client's"}, {"X-Remove-Me", "secret"}, {"Accept", "a"}},
       .kept = {"Accept"},
       .ours = with({}, {{"X-Added", "yes"}}),
       .set = {{"X-Added", "yes"}, {"Host", "other.test"}},
       .remove = {"x-remove-me"}},
      {.name = "a removed X-Forwarded field is neither the client's nor ours",
       .client = {{"X-Forwarded-For", "1.1.1.1"}, {"X-Forwarded-Proto", "https"}},
       .ours = {{"X-Forwarded-Host", "front.test"}},
       .remove = {"X-Forwarded-For", "x-forwarded-proto"}},
      {.name = "a frontend's X-Forwarded-For stands for ours",
       .ours = {{"X-Forwarded-Host", "front.test"}, {"X-Forwarded-Proto", "http"}, {"X-Forwarded-For", "fixed"}},
       .set = {{"X-Forwarded-For", "fixed"}}},
  };
  JaegerConfig jaeger;
  jaeger.traceContextHeaderName = "uber-trace-id";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForwardedFields policy({.client_ip = "10.0.0.9",
                            .host = "front.test",
                            .tls = c.tls,
                            .forwarded_prefix = c.prefix,
                            .replaced = c.replaced,
                            .original_path = "/old/a",
                            .jaeger = c.trace ? &jaeger : nullptr,
                            .hop_header = c.hop_header,
                            .hops = 2,
                            .set_headers = &c.set,
                            .remove_headers = &c.remove});
    std::vector<std::string> kept;
    for (const auto& [name, value] : c.client) {
      if (policy.Forwards(name, value)) kept.push_back(name);
    }
    EXPECT_EQ(kept, c.kept);
    Recorder ours;
    policy.Append(ours);
    ASSERT_EQ(ours.fields.size(), c.ours.size()) << ::testing::PrintToString(ours.fields);
    for (size_t i = 0; i < c.ours.size(); ++i) {
      EXPECT_EQ(ours.fields[i].first, c.ours[i].first);
      EXPECT_TRUE(Matches(c.ours[i].second, ours.fields[i].second))
          << ours.fields[i].first << ": " << ours.fields[i].second << " is not " << c.ours[i].second;
    }
  }
}

TEST(FieldListTest, ElementsAndConnectionTokens) {
  struct Case {
    std::string_view value;
    std::vector<std::string_view> elements;
  };
  const Case cases[] = {
      {"", {}},
      {"close", {"close"}},
      {" keep-alive ,\tX-A\t, ,,x-b ", {"keep-alive", "X-A", "x-b"}},
      {",,", {}},
      {"a,b,c,d,e,f,g,h,i,j", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}},  // more than are kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::vector<std::string_view> got;
    EXPECT_TRUE(ForEachListElement(c.value, [&got](std::string_view e) { got.push_back(e); }));
    EXPECT_EQ(got, c.elements);
    // Every element is named, in any case, however many there are.
    const ConnectionTokens tokens(c.value);
    for (std::string_view e : c.elements) {
      EXPECT_TRUE(tokens.Names(e, c.value)) << e;
      EXPECT_TRUE(tokens.Names(strings::ToLowerAscii(e), c.value)) << e;
    }
    EXPECT_FALSE(tokens.Names("absent", c.value));
  }
  EXPECT_TRUE(ConnectionTokens("Keep-Alive, Upgrade").upgrade);
  EXPECT_FALSE(ConnectionTokens("keep-alive, X-Upgrade").upgrade);

  // A taker that answers false stops the walk there.
  std::vector<std::string_view> seen;
  EXPECT_FALSE(ForEachListElement("a, stop, b", [&seen](std::string_view e) {
    seen.push_back(e);
    return e != "stop";
  }));
  EXPECT_EQ(seen, (std::vector<std::string_view>{"a", "stop"}));
}

}  // namespace
}  // namespace zv::platform::gantry
