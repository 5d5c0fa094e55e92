#include "metadata/model/package/package.h"
#include "metadata/model/sysenv_config.h"

#include <gtest/gtest.h>

namespace zv::metadata::model::package {
namespace {

namespace dbm = model::records;

constexpr const char* kGolden = R"({
  "pkgid": "npm://left-pad",
  "name": "left-pad",
  "package_type": "npm",
  "website": "http://w",
  "vcs_url": "http://v",
  "issues_url": "http://i",
  "description": "pads",
  "created": "2021-03-04T05:06:07Z",
  "modified": "2021-03-04T05:06:07.5-07:00",
  "edited": "0001-01-01T00:00:00Z",
  "respects_semver": true,
  "qualifiers": [{"name": "os", "value": "linux"}],
  "user_properties": [{"name": "k"}],
  "tags": [{"value": "t"}],
  "stats": {"follower_count": 1, "download_count": 2},
  "vulnerabilities": {"high": 1, "skipped": 6},
  "sources": [{"name": "npm", "url": "http://npm", "modified": 3}],
  "licenses": [{"name": "MIT", "source": "s"}],
  "versions": [{"name": "1.0.0", "created": "2021-03-04T05:06:07Z", "modified": "2021-03-04T05:06:07Z"}],
  "latest_version_name": "1.0.0",
  "versions_count": 3
})";

TEST(PackageBody, GoldenBothWays) {
  const auto golden = common::Json::parse(kGolden);
  auto m = FromRequestModel(golden, 300, false);
  ASSERT_TRUE(m) << m.error().Text();
  // Never taken from a body.
  EXPECT_EQ((*m)->LatestVersionName, "");
  EXPECT_EQ((*m)->VersionsCount, 0);
  EXPECT_EQ((*m)->MinWriteLevel, 300);
  EXPECT_EQ((*(*m)->Versions)[0]->MinWriteLevel, 300);
  (*m)->LatestVersionName = "1.0.0";
  (*m)->VersionsCount = 3;
  EXPECT_EQ((*m)->ToRequestModel().dump(2), golden.dump(2));
}

TEST(PackageBody, VersionsAbsentEmptyAndNullElements) {
  struct Case {
    const char* body;
    std::optional<std::size_t> versions;
  } cases[] = {{R"({})", std::nullopt},
               {R"({"versions":null})", std::nullopt},
               {R"({"versions":[]})", 0},
               {R"({"versions":[null,{"name":"1"},null]})", 1}};
  for (const auto& c : cases) {
    auto m = FromRequestModel(common::Json::parse(c.body), 0, false);
    ASSERT_TRUE(m) << c.body;
    ASSERT_EQ((*m)->Versions.has_value(), c.versions.has_value()) << c.body;
    if (c.versions) {
      EXPECT_EQ((*m)->Versions->size(), *c.versions) << c.body;
    }
  }
  auto m = FromRequestModel(common::Json::parse(R"({"versions":[]})"), 0, false);
  EXPECT_EQ((*m)->ToRequestModel().dump(),
            R"({"created":"0001-01-01T00:00:00Z","modified":"0001-01-01T00:00:00Z","edited":"0001-01-01T00:00:00Z"})");
}

TEST(PackageBody, BadValuesAreErrors) {
  for (const char* body :
       {R"({"edited":"2021-03-04T05:06:07"})", R"({"created":0})", R"({"respects_semver":1})",
        R"({"versions":{}})", R"({"versions":[1]})", R"({"versions":[{"created":"x"}]})",
        R"({"latest_version_name":1})", R"({"versions_count":"3"})", R"({"sources":[{"modified":"1"}]})",
        R"({"stats":{"follower_count":true}})", R"(null)"}) {
    EXPECT_FALSE(FromRequestModel(common::Json::parse(body), 0, false)) << body;
  }
}

TEST(PackageRows, BothWays) {
  Model m;
  m.Pkgid = "p";
  m.Name = "Foo-Bar";
  m.Created = common::FromUnixMillis(1000);
  m.MinWriteLevel = 200;
  auto row = m.ToDaoModel();
  EXPECT_EQ(row.LowercaseName, "foo-bar");
  EXPECT_EQ(row.Website, std::nullopt);
  EXPECT_EQ(row.LatestVersionName, std::nullopt);
  EXPECT_EQ(row.TrimmedDescription, std::nullopt);
  EXPECT_EQ(row.Edited, std::nullopt);  // unset as NULL
  EXPECT_FALSE(m.ToDescriptionDaoModel());
  auto back = FromDaoModel(row, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, std::nullopt, std::nullopt,
                           std::nullopt);
  EXPECT_TRUE(back->Edited.IsZero());
  EXPECT_EQ(back->Created, m.Created);
  EXPECT_EQ(back->Name, "Foo-Bar");
  EXPECT_EQ(back->MinWriteLevel, 200);
  EXPECT_EQ(back->ToRequestModel()["edited"], "0001-01-01T00:00:00Z");
  m.Edited = common::FromUnixMillis(5);
  EXPECT_EQ(m.ToDaoModel().Edited, std::optional<std::int64_t>(5));
}

TEST(PackageRows, Descriptions) {
  struct Case {
    std::string description;
    std::size_t trimmed;
  } cases[] = {
      {std::string(1500, 'd'), 1024},
      {std::string(1024, 'd'), 1024},
      // "é" is two bytes at 1023-1024: the cut falls before it.
      {std::string(1023, 'd') + "é" + std::string(100, 'd'), 1023},
  };
  for (const auto& c : cases) {
    Model m;
    m.Description = c.description;
    const auto row = m.ToDaoModel();
    ASSERT_TRUE(row.TrimmedDescription);
    EXPECT_EQ(row.TrimmedDescription->size(), c.trimmed);
    EXPECT_EQ(*row.TrimmedDescription, c.description.substr(0, c.trimmed));
    const auto whole = m.ToDescriptionDaoModel();
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->Description.data, c.description);
    auto with = FromDaoModel(row, nullptr, nullptr, nullptr, nullptr, nullptr, &*whole, std::nullopt, std::nullopt,
                             std::nullopt);
    EXPECT_EQ(with->Description, c.description);
    dbm::MetadataPackageDescription empty;
    auto without = FromDaoModel(row, nullptr, nullptr, nullptr, nullptr, nullptr, &empty, std::nullopt, std::nullopt,
                                std::nullopt);
    EXPECT_EQ(without->Description, *row.TrimmedDescription);
  }
}

TEST(PackageModel, PopulateFromLatestVersion) {
  auto latest = *version::FromRequestModel(common::Json::parse(R"({"name":"2.0","tags":[{"value":"t"}],
      "qualifiers":[{"name":"q","value":"v"}],"user_properties":[{"name":"u"}],
      "licenses":[{"name":"MIT","url":"u","modified":4,"source":"s","description":"d"}],
      "vulnerabilities":{"low":2}})"),
                                           0, false);
  Model target;
  target.Description = "kept";
  target.Licenses = std::vector{std::make_shared<license::Model>()};
  target.PopulateUnchangedFieldsFromLatestVersion(Model{}, *latest);
  EXPECT_EQ((*target.Tags)[0]->Value, "t");
  EXPECT_EQ((*target.Qualifiers)[0]->Value, "v");
  EXPECT_EQ((*target.UserProperties)[0]->Name, "u");
  EXPECT_EQ((*target.Licenses)[0]->Description, "d");
  EXPECT_EQ((*target.Licenses)[0]->Modified, 4);
  EXPECT_EQ(target.VulnsSummary->Low, 2);
  EXPECT_NE(target.VulnsSummary, latest->VulnsSummary);  // a copy
  EXPECT_EQ(target.Description, "kept");                  // the version has none
  EXPECT_EQ(target.LatestVersionName, "2.0");
  latest->Description = "from version";
  Model source;
  source.Tags = std::vector{std::make_shared<tag::Model>()};
  source.VulnsSummary = std::make_shared<vulnsummary::Model>();
  Model other;
  other.PopulateUnchangedFieldsFromLatestVersion(source, *latest);
  EXPECT_FALSE(other.Tags);
  EXPECT_FALSE(other.VulnsSummary);
  EXPECT_EQ(other.Description, "from version");
}

TEST(PackageModel, FieldTable) {
  EXPECT_EQ(FieldNames().size(), 23u);
  EXPECT_EQ(FieldNames(), model::PackageModelFieldNames());
}

std::shared_ptr<Model> Stored(bool complete) {
  auto m = *FromRequestModel(common::Json::parse(R"({"pkgid":"p","name":"n","package_type":"npm",
      "licenses":[{"name":"A"}],"edited":"2020-01-01T00:00:00Z",
      "versions":[{"name":"1.0","size":1},{"name":"2.0","tags":[{"value":"old"}]}]})"),
                             200, complete);
  m->LatestVersionName = "2.0";
  m->VersionsCount = 2;
  return m;
}

Result<std::shared_ptr<Model>> Merge(const Model& stored, const char* body) {
  const auto map = common::Json::parse(body);
  auto patch = FromRequestModel(map, 100, false);
  if (!patch) return Fail(patch.error());
  return stored.MergePatch(**patch, map);
}

TEST(PackageMergePatch, Fields) {
  const auto stored = Stored(false);
  auto m = Merge(*stored, R"({"name":"n2","package_type":"maven","edited":null,"licenses":null,
                              "latest_version_name":"x"})");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->Name, "n2");
  EXPECT_EQ((*m)->PackageType, "maven");
  EXPECT_TRUE((*m)->Edited.IsZero());  // null clears
  EXPECT_FALSE((*m)->Licenses);
  EXPECT_EQ((*m)->LatestVersionName, "2.0");  // the stored name guards the update
  EXPECT_EQ((*m)->VersionsCount, 0);
  EXPECT_EQ((*m)->MinWriteLevel, 100);
  EXPECT_EQ((*m)->Versions, stored->Versions);
  EXPECT_EQ((*m)->Pkgid, "p");

  auto complete = Merge(*Stored(true), R"({"package_type":"maven"})");
  EXPECT_EQ((*complete)->PackageType, "npm");
  EXPECT_TRUE((*complete)->BaseModelComplete);
  auto kept = Merge(*stored, R"({"website":"w"})");
  EXPECT_EQ((*kept)->Licenses, stored->Licenses);
  EXPECT_EQ((*kept)->Edited, stored->Edited);
  EXPECT_EQ((*kept)->Website, "w");
}

TEST(PackageMergePatch, Versions) {
  const auto stored = Stored(false);
  auto none = Merge(*stored, R"({"versions":[]})");
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->Versions, stored->Versions);
  auto m = Merge(*stored, R"({"versions":[{"name":"2.0","tags":[{"value":"new"}]},{"name":"3.0"}]})");
  ASSERT_TRUE(m) << m.error().Text();
  ASSERT_EQ((*m)->Versions->size(), 3u);
  EXPECT_EQ((*(*m)->Versions)[0], (*stored->Versions)[0]);
  EXPECT_EQ((*(*m)->Versions)[1]->Name, "2.0");
  EXPECT_EQ((*(*(*m)->Versions)[1]->Tags)[0]->Value, "new");
  EXPECT_EQ((*(*m)->Versions)[2]->Name, "3.0");
}

TEST(PatchVersions, Errors) {
  const auto stored = Stored(false);
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"Versions":[{"name":"1.0"}]})", "patching versions failed, failed parsing versions object"},
      {R"({"versions":[{"Name":"1.0"}]})",
       "patching versions failed, failed parsing versions object - expected name field"},
  };
  for (const auto& c : cases) {
    auto m = Merge(*stored, c.body);
    ASSERT_FALSE(m) << c.body;
    EXPECT_EQ(m.error().Text(), c.want) << c.body;
  }
  // Patch maps the body decoding would refuse, beside a patch model that
  // has versions: the whole array is checked before any merge.
  auto patch = *FromRequestModel(common::Json::parse(R"({"versions":[{"name":"9.0"}]})"), 100, false);
  const Case map_cases[] = {
      {R"({"versions":{}})", "patching versions failed, failed parsing versions object - versions aren't an array"},
      {R"({"versions":[{"name":"9.0"},{"name":5}]})",
       "patching versions failed, failed parsing versions object - expected '5' to be string, not number"},
      {R"({"versions":[{"name":[[["deep"]]]}]})",
       "patching versions failed, failed parsing versions object - expected '[...]' to be string, not array"},
      {R"({"versions":[{"name":"9.0"},7]})",
       "patching versions failed, failed parsing versions object - malformed version object"},
  };
  for (const auto& c : map_cases) {
    auto out = PatchVersions(stored->Versions, patch->Versions, common::Json::parse(c.body));
    ASSERT_FALSE(out) << c.body;
    EXPECT_EQ(out.error().Text(), c.want) << c.body;
  }
  patch = *FromRequestModel(common::Json::parse(R"({"versions":[{"name":"1.0"}]})"), 100, false);
  auto lost = PatchVersions(stored->Versions, patch->Versions, common::Json::parse(R"({"versions":[{"name":"2.0"}]})"));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Text(), "patch versions failed, failed parsing patch object to find '1.0'");
}

}  // namespace
}  // namespace zv::metadata::model::package
