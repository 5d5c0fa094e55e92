// The bodies written as text are the dumps of the bodies built as trees.
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "metadata/model/package/package.h"

namespace zv::metadata::model::package {
namespace {

using common::Json;

std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

constexpr const char* kFull = R"({
  "pkgid": "npm://left-pad", "name": "left-pad", "package_type": "npm", "website": "http://w",
  "vcs_url": "http://v", "issues_url": "http://i", "description": "pads \"quoted\" \\ \n\t\u0001 caf\u00e9 \u20ac \ud83d\ude00",
  "created": "2021-03-04T05:06:07Z", "modified": "2021-03-04T05:06:07.5-07:00", "edited": "2022-01-01T00:00:00.123456789Z",
  "respects_semver": true,
  "qualifiers": [{"name": "os", "value": "linux"}, {"name": "empty"}],
  "user_properties": [{"name": "k", "value": "\u00fc"}], "tags": [{"value": "t"}, {}],
  "stats": {"follower_count": 9223372036854775807, "download_count": -9223372036854775808},
  "vulnerabilities": {"high": 1, "medium": 2, "low": 3, "info": 4, "unknown": 5, "skipped": 6},
  "sources": [{"name": "npm", "url": "http://npm", "modified": 3}],
  "licenses": [{"name": "MIT", "description": "d", "url": "u", "modified": -1, "source": "s"}],
  "versions": [
    {"name": "1.0.0", "ordinal": 7, "created": "2021-03-04T05:06:07Z", "modified": "2021-03-04T05:06:07+02:00",
     "qualifiers": [{"name": "q", "value": "v"}], "user_properties": [{"name": "u"}], "tags": [{"value": "x"}],
     "stats": {"download_count": 12}, "licenses": [{"name": "BSD"}],
     "files": [{"name": "a.tgz", "sha256": "ab", "sha1": "cd", "md5": "ef", "lead": true, "length": 4096,
                "mime_type": "application/gzip", "qualifiers": [{"name": "arch", "value": "x86"}],
                "arch": "amd64", "dist": "bookworm", "compiler": "gcc", "compiler_version": "12"},
               {"name": "b"}],
     "repos": [{"name": "npm-local", "url": "http://r", "type": "npm", "lead_file_path": "left-pad/-/a.tgz"}],
     "contributors": [{"name": "n", "type": "author", "email": "e@x", "url": "http://c"}],
     "vulnerabilities": {"low": 1}, "size": 4096},
    {"name": "2.0.0", "stats": {}, "files": [], "repos": []}
  ]
})";

struct Case {
  const char* name;
  const char* body;
  std::function<void(Model&)> change;  // what no request body can hold
};

TEST(BodyText, IsTheDumpOfTheTree) {
  const Case cases[] = {
      {"empty", "{}", nullptr},
      {"empty lists and records", R"({"qualifiers": [], "tags": [], "sources": [], "versions": [], "stats": {}})",
       nullptr},
      {"full", kFull, nullptr},
      {"counted", R"({"name": "n"})", [](Model& m) { m.VersionsCount = 3; m.LatestVersionName = "3.0"; }},
      {"negative count left out", R"({"name": "n"})", [](Model& m) { m.VersionsCount = -4; }},
      {"invalid UTF-8", kFull,
       [](Model& m) {
         m.Name = "bad \xFF \xE2\x82" "A \xC3";
         m.Versions->front()->Files->front()->Name = "\xED\xA0\x80 \xF0\x9F\x98";
         m.Versions->front()->Repos->front()->LeadFilePath = "\x80" "end";
       }},
      {"far dates", R"({"name": "n"})",
       [](Model& m) { m.Created = common::FromUnixMillis(std::numeric_limits<std::int64_t>::max() / 2); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = FromRequestModel(Json::parse(c.body), 300, false);
    ASSERT_TRUE(m) << m.error().Text();
    if (c.change) c.change(**m);
    EXPECT_EQ(common::RequestText(**m), Dump((*m)->ToRequestModel()));
    if ((*m)->Versions && !(*m)->Versions->empty()) {
      const auto& v = *(*m)->Versions->front();
      EXPECT_EQ(common::RequestText(v), Dump(v.ToRequestModel()));
      if (v.Files && !v.Files->empty()) {
        EXPECT_EQ(common::RequestText(*v.Files->front()), Dump(v.Files->front()->ToRequestModel()));
      }
    }
  }
}

}  // namespace
}  // namespace zv::metadata::model::package
