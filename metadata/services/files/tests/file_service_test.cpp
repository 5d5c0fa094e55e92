// The file service over a real store: finding or adding files with their
// qualifiers, and the files of a SHA-256 through the permission filter. On
// SQLite, or PostgreSQL when built with ZV_SERVER_DIALECTS.
#include "metadata/services/files/file_service.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "metadata/services/packages/testing/service_fixture.h"

namespace zv::metadata::services::files {
namespace {

using packages::testing::Dialect;
using packages::testing::Services;

// A file with arch "x86" and, when named, one qualifier.
FilePtr File(const std::string& name, char hash, const std::string& qualifier = "") {
  auto f = db::storage::versions::testing::File(name, hash, "x86");
  if (!qualifier.empty()) {
    auto q = std::make_shared<model::file::qualifier::Model>();
    q->Name = qualifier;
    q->Value = "v";
    f->Qualifiers = std::vector{q};
  }
  return f;
}

class FileServiceTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    s_ = Services::Open(GetParam());
    ASSERT_NE(s_, nullptr);
    svc_ = NewFileService(*s_->container, s_->h->files, s_->filter);
  }
  Status Create(const FilePtr& f) {
    return s_->InTransaction([&](const zv::Context& ctx) { return svc_->Create(ctx, f); });
  }
  std::vector<std::string> Found(const std::string& hash) {
    auto got = svc_->FindBySha256(s_->h->ctx, hash);
    EXPECT_TRUE(got.has_value()) << got.error().Text();
    std::vector<std::string> out;
    if (!got) return out;
    for (const auto& f : *got) {
      out.push_back(f->Name + (f->Qualifiers && !f->Qualifiers->empty() ? "+" + f->Qualifiers->front()->Name : "") +
                    (f->Arch.empty() ? "" : "@" + f->Arch));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::unique_ptr<Services> s_;
  std::shared_ptr<FileService> svc_;
};

TEST_P(FileServiceTest, CreatingAStoredFileAddsNoRowAndWritesItsQualifiers) {
  ASSERT_TRUE(Create(File("a.jar", 'a')).has_value());
  ASSERT_TRUE(Create(File("a.jar", 'a', "classifier")).has_value());
  EXPECT_EQ(s_->h->Count("md_files"), 1);
  EXPECT_EQ(Found(std::string(64, 'a')), (std::vector<std::string>{"a.jar+classifier@x86"}));
}

TEST_P(FileServiceTest, FindsTheReadableFilesOfAHash) {
  ASSERT_TRUE(Create(File("a.jar", 'a')).has_value());
  ASSERT_TRUE(Create(File("copy.jar", 'a')).has_value());
  ASSERT_TRUE(Create(File("b.jar", 'b')).has_value());
  EXPECT_EQ(Found(std::string(64, 'a')), (std::vector<std::string>{"a.jar@x86", "copy.jar@x86"}));
  EXPECT_TRUE(Found(std::string(64, 'c')).empty());
  s_->filter->file_names = std::set<std::string>{"copy.jar"};
  EXPECT_EQ(Found(std::string(64, 'a')), (std::vector<std::string>{"copy.jar@x86"}));
  s_->filter->file_names = std::set<std::string>{};
  EXPECT_TRUE(Found(std::string(64, 'a')).empty());
}

TEST_P(FileServiceTest, RefusesMissingArguments) {
  struct Case {
    Status status;
    const char* text;
  };
  auto find = svc_->FindBySha256(s_->h->ctx, "");
  for (const auto& c : std::vector<Case>{
           {svc_->Create(s_->h->ctx, nullptr), "bad argument, file cannot be nil"},
           {svc_->Create(s_->h->ctx, std::make_shared<FileModel>()), "bad argument, file name cannot be empty"},
           {find ? Ok() : Status(Fail(find.error())), "bad argument, file name cannot be empty"}}) {
    ASSERT_FALSE(c.status.has_value()) << c.text;
    EXPECT_EQ(c.status.error().Text(), c.text);
    EXPECT_TRUE(c.status.error().Is(ErrorKind::kInvalidArgument));
  }
  EXPECT_EQ(s_->h->Count("md_files"), 0);
}

INSTANTIATE_TEST_SUITE_P(
#ifdef ZV_SERVER_DIALECTS
    Postgres, FileServiceTest, ::testing::Values(Dialect::kPostgres)
#else
    Sqlite, FileServiceTest, ::testing::Values(Dialect::kSqlite)
#endif
);

}  // namespace
}  // namespace zv::metadata::services::files
