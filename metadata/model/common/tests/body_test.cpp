#include "metadata/model/common/body.h"

#include <gtest/gtest.h>

namespace zv::metadata::model::common {
namespace {

struct Rec {
  std::string s;
  std::int64_t i = 0;
  bool b = false;
  DateTime t;
  template <class Out>
  void WriteRequestFields(Out& o) const {
    PutStr(o, "s", s);
    PutInt(o, "i", i);
    PutBool(o, "b", b);
    PutTime(o, "t", t);
  }
};

Result<std::shared_ptr<Rec>> Read(const char* text) {
  return Decode<Rec>(Json::parse(text), "Rec", [](const Reader& r, Rec& m) -> Status {
    if (auto st = r.Str("name", m.s); !st) return st;
    if (auto st = r.Int("count", m.i); !st) return st;
    if (auto st = r.Bool("lead", m.b); !st) return st;
    return r.Time("created", m.t);
  });
}

TEST(Reader, KeysWithoutRegardToCaseNullKeepsUnknownIgnored) {
  auto m = Read(R"({"NAME":"a","Count":3,"lead":null,"created":null,"other":[1]})");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->s, "a");
  EXPECT_EQ((*m)->i, 3);
  EXPECT_FALSE((*m)->b);
  EXPECT_TRUE((*m)->t.IsZero());
  // The last of two spellings wins.
  EXPECT_EQ((*Read(R"({"name":"a","Name":"b"})"))->s, "b");
}

TEST(Reader, WrongTypesAreErrors) {
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"name":1})", "json: cannot unmarshal number into Go struct field Rec.name of type string"},
      {R"({"count":"1"})", "json: cannot unmarshal string into Go struct field Rec.count of type int64"},
      {R"({"count":1.5})", "json: cannot unmarshal number into Go struct field Rec.count of type int64"},
      {R"({"count":9223372036854775808})", "json: cannot unmarshal number into Go struct field Rec.count of type int64"},
      {R"({"lead":"true"})", "json: cannot unmarshal string into Go struct field Rec.lead of type bool"},
      {R"({"created":5})", "json: cannot unmarshal number into Go struct field Rec.created of type time.Time"},
      {R"({"created":"yesterday"})", "not an RFC 3339 date-time"},
      {R"([1])", "json: cannot unmarshal array into Go value of type Rec"},
  };
  for (const auto& c : cases) {
    auto m = Read(c.body);
    ASSERT_FALSE(m) << c.body;
    EXPECT_NE(m.error().Text().find(c.want), std::string::npos) << m.error().Text();
  }
}

// The tree and the text writer leave out the same members.
template <class Out>
void PutEmpties(Out& o) {
  PutStr(o, "s", "");
  PutInt(o, "i", 0);
  PutBool(o, "b", false);
  PutList<Rec>(o, "l", std::vector<std::shared_ptr<Rec>>{});
  PutList<Rec>(o, "n", std::nullopt);
  PutObject<Rec>(o, "o", nullptr);
  PutTime(o, "t", DateTime{});
}

TEST(Put, LeavesOutEmptyValuesButNotTimes) {
  Json j = Json::object();
  PutEmpties(j);
  EXPECT_EQ(j.dump(), R"({"t":"0001-01-01T00:00:00Z"})");
  JsonWriter w;
  w.BeginObject();
  PutEmpties(w);
  w.EndObject();
  EXPECT_EQ(w.Text(), j.dump());
}

}  // namespace
}  // namespace zv::metadata::model::common
