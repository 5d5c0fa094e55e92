#include "metadata/model/version/version.h"

#include <gtest/gtest.h>

#include "metadata/model/dbcommon/entity.h"

namespace zv::metadata::model::version {
namespace {

namespace dbm = model::records;

// Every key, in the order written; the zero-valued keys of the nested
// bodies are left out.
constexpr const char* kGolden = R"({
  "name": "1.0.0",
  "pkgid": "npm://left-pad",
  "ordinal": 100000,
  "created": "2021-03-04T05:06:07.12+02:00",
  "qualifiers": [{"name": "os", "value": "linux"}, {"name": "empty"}],
  "user_properties": [{"name": "k", "value": "v"}],
  "tags": [{"value": "t1"}],
  "stats": {"download_count": 4},
  "licenses": [{"name": "MIT", "description": "d", "url": "u", "modified": 5, "source": "s"}],
  "files": [{"name": "a.jar", "sha256": "x", "sha1": "y", "md5": "z", "lead": true, "length": 10,
             "mime_type": "application/java-archive", "qualifiers": [{"name": "classifier", "value": "sources"}],
             "arch": "amd64", "dist": "deb", "compiler": "gcc", "compiler_version": "12"}],
  "repos": [{"name": "r", "url": "http://r", "type": "npm", "lead_file_path": "left-pad/-/left-pad-1.0.0.tgz"}],
  "contributors": [{"name": "ann", "type": "author", "email": "a@b", "url": "http://a"}],
  "vulnerabilities": {"high": 1, "medium": 2, "low": 3, "info": 4, "unknown": 5, "skipped": 6},
  "size": 10,
  "modified": "0001-01-01T00:00:00Z"
})";

TEST(VersionBody, GoldenBothWays) {
  const auto golden = common::Json::parse(kGolden);
  auto m = FromRequestModel(golden, 200, true);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ((*m)->MinWriteLevel, 200);
  EXPECT_TRUE((*m)->BaseModelComplete);
  EXPECT_EQ((*m)->Id, 0);
  EXPECT_EQ((*m)->ToRequestModel().dump(2), golden.dump(2));
}

TEST(VersionBody, DescriptionReadNeverWrittenAndOmitRules) {
  auto m = FromRequestModel(common::Json::parse(R"({"Name":"1","DESCRIPTION":"text","size":0,"tags":[],
                                                    "files":null,"Unknown":1,"versions_count":2})"),
                            100, false);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ((*m)->Description, "text");
  ASSERT_TRUE((*m)->Tags);
  EXPECT_TRUE((*m)->Tags->empty());
  EXPECT_FALSE((*m)->Files);
  EXPECT_FALSE((*m)->Qualifiers);
  EXPECT_EQ((*m)->ToRequestModel().dump(),
            R"({"name":"1","created":"0001-01-01T00:00:00Z","modified":"0001-01-01T00:00:00Z"})");
}

TEST(VersionBody, BadValuesAreErrors) {
  for (const char* body : {R"({"created":"2021-03-04"})", R"({"modified":1})", R"({"ordinal":"1"})",
                           R"({"tags":{}})", R"({"tags":[1]})", R"({"stats":[]})", R"({"files":[{"lead":"yes"}]})",
                           R"({"files":[{"qualifiers":[{"value":2}]}]})", R"({"repos":[{"download_count":1.5}]})",
                           R"({"vulnerabilities":{"high":"1"}})", R"("1.0")"}) {
    EXPECT_FALSE(FromRequestModel(common::Json::parse(body), 0, false)) << body;
  }
  EXPECT_TRUE(FromRequestModel(common::Json::parse(R"({"created":null,"stats":null})"), 0, false));
}

TEST(VersionRows, BothWays) {
  Model m;
  m.Name = "Foo-Bar";
  m.Ordinal = 7;
  m.MinWriteLevel = 100;
  m.Created = common::FromUnixMillis(1000);
  m.Modified = common::FromUnixMillis(2000);
  m.BaseModelComplete = true;
  m.Description = "never stored";
  auto row = m.ToDaoModel(42);
  EXPECT_EQ(row.PackageId, 42);
  EXPECT_EQ(row.LowercaseName, "foo-bar");
  EXPECT_EQ(row.VersionSize, std::nullopt);  // size 0 as NULL
  EXPECT_EQ(row.Created, 1000);
  EXPECT_EQ(row.Modified, 2000);
  row.Id = 9;
  auto back = FromDaoModel(row, "pkg", nullptr, nullptr, nullptr, nullptr, std::nullopt, std::nullopt, nullptr,
                           std::nullopt, std::nullopt);
  EXPECT_EQ(back->Id, 9);
  EXPECT_EQ(back->Name, "Foo-Bar");
  EXPECT_EQ(back->Pkgid, "pkg");
  EXPECT_EQ(back->Size, 0);
  EXPECT_EQ(back->Description, "");
  EXPECT_EQ(back->Created, m.Created);
  EXPECT_TRUE(back->BaseModelComplete);
  EXPECT_FALSE(back->Qualifiers);
  EXPECT_FALSE(back->Stats);
  m.Size = 12;
  EXPECT_EQ(m.ToDaoModel(1).VersionSize, std::optional<std::int64_t>(12));
}

TEST(VersionRows, SubRowsStoreEmptyValuesAsNull) {
  Model m;
  auto q = std::make_shared<qualifier::Model>();
  q->Name = "os";
  m.Qualifiers = std::vector{q};
  auto p = std::make_shared<userproperty::Model>();
  p->Name = "k";
  p->Value = "v";
  m.UserProperties = std::vector{p};
  ASSERT_EQ(m.ToQualifierDaoModel().size(), 1u);
  EXPECT_EQ(m.ToQualifierDaoModel()[0].Value, std::nullopt);
  EXPECT_EQ(m.ToUserPropertyDaoModel()[0].Value, std::optional<std::string>("v"));
  EXPECT_TRUE(m.ToTagDaoModel().empty());
  EXPECT_FALSE(m.ToVersionVulnsSummaryModel());
  m.VulnsSummary = std::make_shared<vulnsummary::Model>(vulnsummary::Model{1, 2, 3, 4, 5, 6});
  EXPECT_EQ(m.ToVersionVulnsSummaryModel()->Skipped, 6);

  std::vector<dbm::MetadataVersionQualifier> rows(1);
  rows[0].Name = "os";  // a NULL value
  dbm::MetadataVersionStats stats;
  stats.DownloadCount = 3;
  auto back = FromDaoModel(dbm::MetadataVersion{}, "", &rows, nullptr, nullptr, &stats, std::nullopt, std::nullopt,
                           nullptr, std::nullopt, std::nullopt);
  EXPECT_EQ((*back->Qualifiers)[0]->Value, "");
  EXPECT_EQ(back->Stats->DownloadCount, 3);
}

std::shared_ptr<file::Model> File(std::string name, std::int64_t length) {
  auto f = std::make_shared<file::Model>();
  f->Name = std::move(name);
  f->Length = length;
  f->Qualifiers = std::vector{std::make_shared<file::qualifier::Model>()};
  return f;
}

TEST(VersionModel, CloneCopiesListsAndSharesRecords) {
  Model m;
  m.Repos = std::vector<std::shared_ptr<repo::Model>>{};
  m.Files = std::vector{File("a", 10), File("b", 32)};
  m.Stats = std::make_shared<stat::Model>();
  m.Tags = std::vector{std::make_shared<tag::Model>()};
  auto c = m.Clone();
  ASSERT_TRUE(c->Repos);
  EXPECT_TRUE(c->Repos->empty());
  EXPECT_FALSE(c->Licenses);
  (*c->Tags)[0]->Value = "changed";
  EXPECT_EQ((*m.Tags)[0]->Value, "");
  EXPECT_NE((*c->Files)[0], (*m.Files)[0]);
  EXPECT_EQ((*(*c->Files)[0]->Qualifiers)[0], (*(*m.Files)[0]->Qualifiers)[0]);
  c->Stats->DownloadCount = 5;
  EXPECT_EQ(m.Stats->DownloadCount, 5);
  EXPECT_EQ(m.CalcSize(), 42);
  EXPECT_EQ(Model{}.CalcSize(), 0);
  EXPECT_EQ(m.ToFilesModel()[1], (*m.Files)[1]);
}

TEST(VersionModel, FieldTable) {
  EXPECT_EQ(FieldNames(), (std::vector<std::string>{"Name", "Pkgid", "Ordinal", "Created", "Qualifiers",
                                                    "UserProperties", "Tags", "Stats", "Licenses", "Files", "Repos",
                                                    "Contributors", "VulnsSummary", "MinWriteLevel", "Size",
                                                    "Description", "Modified", "BaseModelComplete"}));
}

std::shared_ptr<Model> Stored() {
  auto m = FromRequestModel(common::Json::parse(kGolden), 200, false);
  (*m)->Id = 77;
  return *m;
}

TEST(VersionMergePatch, OnlyModifiedKeepsTheRest) {
  const auto stored = Stored();
  auto patch_map = common::Json::parse(R"({"modified":"2022-01-01T00:00:00Z"})");
  auto patch = *FromRequestModel(patch_map, 100, true);
  patch->Size = 3;
  auto m = stored->MergePatch(*patch, patch_map);
  EXPECT_EQ(m->Id, 0);
  EXPECT_EQ(m->Modified, patch->Modified);
  EXPECT_EQ(m->MinWriteLevel, 100);
  EXPECT_EQ(m->Size, 3);
  EXPECT_TRUE(m->BaseModelComplete);
  EXPECT_EQ(m->Name, stored->Name);
  EXPECT_EQ(m->Created, stored->Created);
  EXPECT_EQ(m->Licenses, stored->Licenses);  // shared
  EXPECT_EQ(m->Repos, stored->Repos);
  EXPECT_EQ(m->Stats, stored->Stats);
}

TEST(VersionMergePatch, Fields) {
  struct Case {
    const char* patch;
    std::function<void(const Model& stored, const Model& merged)> check;
  } cases[] = {
      {R"({"licenses":null})", [](const Model&, const Model& m) { EXPECT_FALSE(m.Licenses); }},
      {R"({"stats":null,"vulnerabilities":null})",
       [](const Model&, const Model& m) {
         EXPECT_FALSE(m.Stats);
         EXPECT_FALSE(m.VulnsSummary);
       }},
      {R"({"tags":[{"value":"new"}],"name":"2.0","pkgid":"p2","ordinal":3,"description":"d",
          "created":"2030-01-01T00:00:00Z"})",
       [](const Model& s, const Model& m) {
         EXPECT_EQ((*m.Tags)[0]->Value, "new");
         EXPECT_EQ(m.Name, "2.0");
         EXPECT_EQ(m.Pkgid, "p2");
         EXPECT_EQ(m.Ordinal, 3);
         EXPECT_EQ(m.Description, "d");
         EXPECT_EQ(m.Created, s.Created);
         EXPECT_EQ(m.Qualifiers, s.Qualifiers);
       }},
      {R"({"repos":[]})", [](const Model& s, const Model& m) { EXPECT_EQ(m.Repos->size(), s.Repos->size()); }},
      {R"({"repos":[{"name":"r","lead_file_path":"left-pad/-/left-pad-1.0.0.tgz","download_count":9},
                    {"name":"r","lead_file_path":"other"}]})",
       [](const Model&, const Model& m) {
         ASSERT_EQ(m.Repos->size(), 2u);
         EXPECT_EQ((*m.Repos)[0]->DownloadCount, 9);
         EXPECT_EQ((*m.Repos)[0]->Url, "");  // replaced whole
         EXPECT_EQ((*m.Repos)[1]->LeadFilePath, "other");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch);
    const auto stored = Stored();
    auto patch_map = common::Json::parse(c.patch);
    auto patch = FromRequestModel(patch_map, 100, false);
    ASSERT_TRUE(patch);
    c.check(*stored, *stored->MergePatch(**patch, patch_map));
  }
}

}  // namespace
}  // namespace zv::metadata::model::version
