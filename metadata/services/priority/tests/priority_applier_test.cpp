#include "metadata/services/priority/priority_applier.h"

#include <gtest/gtest.h>

#include "metadata/base/db/testing/fake_bearers.h"

namespace zv::metadata::services::priority {
namespace {

using commons::log::testing::RecordingLogger;
using model::common::List;
namespace package = model::package;
namespace version = model::version;

struct Fixture {
  explicit Fixture(std::vector<std::string> package_fields, std::vector<std::string> version_fields) {
    model::Config config;
    config.WriteLevelGuardedFields.PackageFieldNames = std::move(package_fields);
    config.WriteLevelGuardedFields.VersionFieldNames = std::move(version_fields);
    applier = NewServicesPriorityApplier(
        std::make_shared<base::db::testing::FixedConfigBearer>(std::move(config), ""), logger);
  }
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  std::shared_ptr<ServicesPriorityApplier> applier;
};

List<package::license::Model> Licenses(std::string name) {
  auto l = std::make_shared<package::license::Model>();
  l->Name = std::move(name);
  return std::vector{l};
}

// The stored package: level 200, license A.
package::Model StoredPackage() {
  package::Model m;
  m.Name = "p";
  m.MinWriteLevel = 200;
  m.Licenses = Licenses("A");
  m.Description = "old";
  return m;
}

std::shared_ptr<package::Model> Patched(std::int64_t level) {
  auto m = std::make_shared<package::Model>(StoredPackage());
  m->MinWriteLevel = level;
  m->Licenses = Licenses("B");
  m->Description = "new";
  return m;
}

TEST(ServicesPriorityApplier, WeakerWriterKeepsGuardedFieldsAndStoredLevel) {
  struct Case {
    std::int64_t level;
    std::int64_t want_level;
    std::string want_license;
  } cases[] = {{100, 200, "A"}, {200, 200, "B"}, {300, 300, "B"}};
  for (const auto& c : cases) {
    Fixture f({"Licenses"}, {"Licenses"});
    const auto stored = StoredPackage();
    auto out = f.applier->Package(zv::Context::Background(), c.level, stored, Patched(c.level));
    EXPECT_EQ(out->MinWriteLevel, c.want_level) << c.level;
    ASSERT_EQ(out->Licenses->size(), 1u);
    EXPECT_EQ((*out->Licenses)[0]->Name, c.want_license) << c.level;
    EXPECT_EQ(out->Description, "new") << c.level;
    EXPECT_TRUE(f.logger->Lines().empty());
  }
}

TEST(ServicesPriorityApplier, GuardedPackageListsAreSharedWithTheStoredModel) {
  Fixture f({"Licenses", "Nope"}, {});
  const auto stored = StoredPackage();
  auto out = f.applier->Package(zv::Context::Background(), 100, stored, Patched(100));
  EXPECT_EQ((*out->Licenses)[0].get(), (*stored.Licenses)[0].get());
  EXPECT_EQ(f.logger->LeveledLines(),
            std::vector<std::string>{"error unsupported package field name 'Nope' encountered when prioritizing "
                                     "update of package 'p', Skipping"});
}

std::shared_ptr<version::Model> Version(std::string name, std::int64_t level, std::int64_t size, std::string tag) {
  auto v = std::make_shared<version::Model>();
  v->Name = std::move(name);
  v->Pkgid = "gav://p";
  v->MinWriteLevel = level;
  v->Size = size;
  auto q = std::make_shared<version::qualifier::Model>();
  q->Name = tag;
  auto t = std::make_shared<version::tag::Model>();
  t->Value = std::move(tag);
  v->Tags = std::vector{t};
  v->Qualifiers = std::vector{q};
  return v;
}

TEST(ServicesPriorityApplier, VersionGuardedFields) {
  Fixture f({}, {"Qualifiers", "Name", "Id", "Size", "Tags"});
  const auto stored = Version("1.0", 200, 42, "stored");
  auto incoming = Version("1.0-new", 100, 7, "incoming");
  auto out = f.applier->Version(zv::Context::Background(), 100, *stored, incoming);
  EXPECT_EQ(out, incoming);
  EXPECT_EQ(out->MinWriteLevel, 200);
  EXPECT_EQ(out->Name, "1.0-new");                      // texts cannot be set
  EXPECT_EQ((*out->Qualifiers)[0]->Name, "incoming");   // nor the qualifiers
  EXPECT_EQ(out->Size, 42);                             // counts can
  EXPECT_EQ((*out->Tags)[0]->Value, "stored");          // and the other lists
  EXPECT_EQ(f.logger->LeveledLines(),
            (std::vector<std::string>{
                "error Failed to prioritize update for field 'Qualifiers' of version '1.0', Pkgid 'gav://p'. Skipping",
                "error Failed to prioritize update for field 'Name' of version '1.0', Pkgid 'gav://p'. Skipping",
                "error unsupported version field name 'Id' encountered when prioritizing update of version '1.0', "
                "Pkgid 'gav://p'. Skipping"}));
}

TEST(ServicesPriorityApplier, PackageVersionsGuardedOnlyWhenStored) {
  Fixture f({}, {"Tags"});
  auto stored = StoredPackage();
  stored.Versions = std::vector{Version("1.0", 200, 0, "stored")};
  auto incoming = Patched(100);
  incoming->Versions = std::vector{Version("1.0", 100, 0, "new-1.0"), Version("2.0", 100, 0, "new-2.0")};
  auto out = f.applier->Package(zv::Context::Background(), 100, stored, incoming);
  ASSERT_EQ(out->Versions->size(), 2u);
  EXPECT_EQ((*(*out->Versions)[0]->Tags)[0]->Value, "stored");
  EXPECT_EQ((*out->Versions)[0]->MinWriteLevel, 200);
  EXPECT_EQ((*(*out->Versions)[1]->Tags)[0]->Value, "new-2.0");
  EXPECT_EQ((*out->Versions)[1]->MinWriteLevel, 100);
}

TEST(ServicesPriorityApplier, EqualOrStrongerWriterLeavesVersionsAlone) {
  Fixture f({}, {"Tags"});
  auto stored = StoredPackage();
  stored.Versions = std::vector{Version("1.0", 500, 0, "stored")};
  auto incoming = Patched(200);
  incoming->Versions = std::vector{Version("1.0", 200, 0, "new")};
  auto out = f.applier->Package(zv::Context::Background(), 200, stored, incoming);
  EXPECT_EQ((*(*out->Versions)[0]->Tags)[0]->Value, "new");
}

}  // namespace
}  // namespace zv::metadata::services::priority
