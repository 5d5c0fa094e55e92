// Writers of one package on PostgreSQL, each in a transaction of its own
// and repeated on "retry expected" as the REST frame does: patches of
// different fields both survive, and versions created side by side end with
// the right latest version name and ordinals in precedence order.
#include <gtest/gtest.h>

#include <thread>

#include "metadata/services/packages/testing/service_fixture.h"

namespace zv::metadata::services::versions {
namespace {

using packages::testing::Dialect;
using packages::testing::Package;
using packages::testing::Services;
using packages::testing::Version;
namespace m = model;

constexpr int kAttempts = 50;

// Runs `work` in transactions until it succeeds, fails otherwise than with
// "retry expected", or the attempts run out.
Status WithRetries(Services& s, const std::function<Status(const zv::Context&)>& work) {
  Status st = Ok();
  for (int i = 0; i < kAttempts; ++i) {
    st = s.InTransaction(work);
    if (st || st.error().Text().find("retry expected") == std::string::npos) return st;
  }
  return st;
}

std::unique_ptr<Services> Open() {
  db::storage::testing::StorageHarness::Options options;
  options.max_open_connections = 40;
  return Services::Open(Dialect::kPostgres, packages::testing::ServiceConfig(), options);
}

TEST(VersionConcurrencyTest, ConcurrentPatchesOfDifferentFieldsBothSurvive) {
  auto s = Open();
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->InTransaction([&](const zv::Context& ctx) {
                 return s->package_service->Create(ctx, Package("npm://p", {Version("npm://p", "1.0.0")}));
               }).has_value());
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const std::string website = "https://web/" + std::to_string(round);
    const std::string vcs = "https://vcs/" + std::to_string(round);
    auto patch = [&](const std::string& key, const std::string& value) {
      const packages::Json body = {{"pkgid", "npm://p"}, {key, value}};
      return WithRetries(*s, [&](const zv::Context& ctx) -> Status {
        auto request = m::package::FromRequestModel(body, 200, true);
        if (!request) return Fail(request.error());
        auto got = s->package_service->Upsert(ctx, "npm://p", **request, body);
        return got ? Ok() : Status(Fail(got.error()));
      });
    };
    Status a = Ok(), b = Ok();
    std::thread ta([&] { a = patch("website", website); });
    std::thread tb([&] { b = patch("vcs_url", vcs); });
    ta.join();
    tb.join();
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    EXPECT_EQ(s->Text("SELECT website FROM md_packages WHERE pkgid = 'npm://p'"), website);
    EXPECT_EQ(s->Text("SELECT vcs_url FROM md_packages WHERE pkgid = 'npm://p'"), vcs);
  }
}

// A version PATCH as the REST handler runs it: the service's Patch, which
// locks the package, reads and merges the stored version and writes it.
TEST(VersionConcurrencyTest, ConcurrentVersionPatchesOfDifferentFieldsBothSurvive) {
  auto s = Open();
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->InTransaction([&](const zv::Context& ctx) {
                 return s->package_service->Create(ctx, Package("npm://p", {Version("npm://p", "1.0.0")}));
               }).has_value());
  auto patch = [&](const packages::Json& body) {
    return WithRetries(*s, [&](const zv::Context& ctx) -> Status {
      auto request = m::version::FromRequestModel(body, 200, true);
      if (!request) return Fail(request.error());
      auto patched = s->version_service->Patch(ctx, "npm://p", "1.0.0", [&] {
        return Result<VersionService::VersionPatch>(VersionService::VersionPatch{*request, body, 200});
      });
      if (!patched) return Fail(patched.error());
      if (!*patched) return Fail(Error("the version is gone"));
      return Ok();
    });
  };
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const std::string tag = "tag-" + std::to_string(round);
    const std::string property = "prop-" + std::to_string(round);
    Status a = Ok(), b = Ok();
    std::thread ta([&] { a = patch({{"pkgid", "npm://p"}, {"name", "1.0.0"}, {"tags", {{{"value", tag}}}}}); });
    std::thread tb([&] {
      b = patch({{"pkgid", "npm://p"}, {"name", "1.0.0"}, {"user_properties", {{{"name", "k"}, {"value", property}}}}});
    });
    ta.join();
    tb.join();
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    EXPECT_EQ(s->Text("SELECT value FROM md_ver_tags"), tag);
    EXPECT_EQ(s->Text("SELECT value FROM md_ver_user_properties"), property);
  }
}

TEST(VersionConcurrencyTest, EightConcurrentCreatesEndWithTheRightLatestNameAndOrdinals) {
  auto s = Open();
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->InTransaction([&](const zv::Context& ctx) {
                 return s->package_service->Create(ctx, Package("npm://p", {}));
               }).has_value());
  // In precedence order; created in a scrambled one.
  const std::vector<std::string> names = {"0.9.0",       "1.0.0-rc.1", "1.0.0", "1.0.1",
                                          "1.1.0-alpha", "1.1.0",      "2.0.0-beta.1", "2.0.0"};
  const std::vector<std::size_t> order = {5, 2, 7, 0, 6, 3, 1, 4};
  std::vector<Status> results(names.size(), Ok());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < order.size(); ++i) {
    threads.emplace_back([&, i] {
      const std::string name = names[order[i]];
      results[i] = WithRetries(*s, [&](const zv::Context& ctx) {
        return s->version_service->Create(ctx, Version("npm://p", name));
      });
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) ASSERT_TRUE(r.has_value()) << r.error().Text();

  EXPECT_EQ(s->Text("SELECT latest_version_name FROM md_packages WHERE pkgid = 'npm://p'"), "2.0.0");
  auto rows = s->h->db->bearer()->ExecuteQuery(s->h->ctx, "SELECT name FROM md_versions ORDER BY ordinal", {});
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  std::vector<std::string> by_ordinal;
  for (std::size_t i = 0; i < rows->size(); ++i) by_ordinal.push_back((*rows)[i].Text(0).value().value_or(""));
  EXPECT_EQ(by_ordinal, names);
}

}  // namespace
}  // namespace zv::metadata::services::versions
