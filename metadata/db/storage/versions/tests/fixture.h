// Fixture of the version storage tests: the storage harness on SQLite,
// PostgreSQL or MariaDB, and version models with every sub-entity.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "metadata/db/storage/testing/storage_harness.h"

namespace zv::metadata::db::storage::versions::testing {

using base::db::Dialect;
using storage::testing::StorageHarness;
namespace m = model;

class StorageDbTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    auto h = StorageHarness::Open(GetParam());
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    h_ = std::move(*h);
  }

  // The pair of a write run in a transaction of its own; the transaction's
  // error when it fails or the commit does.
  template <class Fn>
  WriteOutcome Write(Fn fn) {
    WriteOutcome out;
    auto st = h_->InTransaction([&](const zv::Context& ctx) {
      out = fn(ctx);
      return out.status;
    });
    return {out.flag, st};
  }
  // The ids of the rows of `table`.
  std::set<std::int64_t> Ids(const std::string& table) {
    std::set<std::int64_t> out;
    auto rows = h_->db->bearer()->ExecuteQuery(h_->ctx, "SELECT id FROM " + table, {});
    if (rows) {
      for (std::size_t i = 0; i < rows->size(); ++i) out.insert((*rows)[i].Int(0).value().value_or(-1));
    }
    return out;
  }

  std::unique_ptr<StorageHarness> h_;
};

inline std::string Hex(char c, std::size_t n) { return std::string(n, c); }

inline std::shared_ptr<m::file::Model> File(const std::string& name, char hash, const std::string& arch = "") {
  auto f = std::make_shared<m::file::Model>();
  f->Name = name;
  f->Sha256 = Hex(hash, 64);
  f->Sha1 = Hex(hash, 40);
  f->Md5 = Hex(hash, 32);
  f->Length = 10;
  f->Arch = arch;
  return f;
}

inline std::shared_ptr<m::version::repo::Model> Repo(const std::string& name, const std::string& lead,
                                                     std::int64_t downloads = 0) {
  auto r = std::make_shared<m::version::repo::Model>();
  r->Name = name;
  r->Type = "local";
  r->LeadFilePath = lead;
  r->DownloadCount = downloads;
  return r;
}

inline std::shared_ptr<m::version::contributor::Model> Contributor(const std::string& name) {
  auto c = std::make_shared<m::version::contributor::Model>();
  c->Name = name;
  c->Type = "author";
  return c;
}

inline std::shared_ptr<m::version::license::Model> License(const std::string& name, const std::string& source = "s",
                                                           std::int64_t modified = 5) {
  auto l = std::make_shared<m::version::license::Model>();
  l->Name = name;
  l->Source = source;
  l->Modified = modified;
  return l;
}

// A version of `pkgid` with one or two of every sub-entity.
inline std::shared_ptr<m::version::Model> FullVersion(const std::string& pkgid, const std::string& name) {
  auto v = std::make_shared<m::version::Model>();
  v->Pkgid = pkgid;
  v->Name = name;
  v->Created.unix_seconds = 1600000000;
  v->Modified.unix_seconds = 1600000000;
  auto q = std::make_shared<m::version::qualifier::Model>();
  q->Name = "os";
  q->Value = "linux";
  v->Qualifiers = std::vector{q};
  auto p = std::make_shared<m::version::userproperty::Model>();
  p->Name = "team";
  p->Value = "core";
  v->UserProperties = std::vector{p};
  auto t = std::make_shared<m::version::tag::Model>();
  t->Value = "stable";
  v->Tags = std::vector{t};
  v->Licenses = std::vector{License("MIT")};
  auto f = File("a.jar", 'a', "x86");
  auto fq = std::make_shared<m::file::qualifier::Model>();
  fq->Name = "k";
  fq->Value = "v";
  f->Qualifiers = std::vector{fq};
  v->Files = std::vector{f, File("b.pom", 'b')};
  v->Repos = std::vector{Repo("repo1", "a/" + name + ".jar", 5), Repo("repo2", "b/" + name + ".jar", 7)};
  v->Contributors = std::vector{Contributor("alice")};
  v->VulnsSummary = std::make_shared<m::version::vulnsummary::Model>();
  v->VulnsSummary->High = 2;
  return v;
}

}  // namespace zv::metadata::db::storage::versions::testing
