#include "metadata/db/daos/packageversions/linkers.h"

#include "metadata/base/logger_bearer.h"
#include "metadata/model/records/records.h"

namespace zv::metadata::db::daos::packageversions {
namespace {

const std::string kPackagesTable = "md_packages";
const std::string kVersionsTable = "md_versions";

// Both sides store base_model_complete as 1 or 0: a boolean criterion is
// turned into that flag, which every engine compares (PostgreSQL refuses a
// boolean against an integer column).
std::pair<AppendClause, std::vector<std::string>> Link(const std::string& table, const std::string& join_column,
                                                       const std::string& main_table, const std::string& main_column,
                                                       const FieldCriteria* criteria,
                                                       const std::vector<std::string>& columns) {
  if (criteria == nullptr) return BuildAppendClause(table, join_column, main_table, main_column, nullptr, columns);
  FieldCriteria values = *criteria;
  if (auto it = values.find("base_model_complete"); it != values.end()) {
    Operand operand = it->second;
    HandleBoolean(values, "base_model_complete", operand);
  }
  return BuildAppendClause(table, join_column, main_table, main_column, &values, columns);
}

class PackageVersionsLinkerImpl final : public PackageVersionsLinker {
 public:
  explicit PackageVersionsLinkerImpl(const AppContainer& container)
      : log_(container.Logger()->GetLogger("package_versions_linker")) {}

  std::pair<daos::AppendClause, std::vector<std::string>> AppendClause(const FieldCriteria* criteria) override {
    return Link(kVersionsTable, "package_id", kPackagesTable, "id", criteria, model::records::MetadataVersion::ColumnList());
  }

 private:
  std::shared_ptr<commons::log::Logger> log_;
};

class VersionPackagesLinkerImpl final : public VersionPackagesLinker {
 public:
  explicit VersionPackagesLinkerImpl(const AppContainer& container)
      : log_(container.Logger()->GetLogger("version_packages_linker")) {}

  std::pair<daos::AppendClause, std::vector<std::string>> AppendClause(const FieldCriteria* criteria) override {
    return Link(kPackagesTable, "id", kVersionsTable, "package_id", criteria, model::records::MetadataPackage::ColumnList());
  }

 private:
  std::shared_ptr<commons::log::Logger> log_;
};

}  // namespace

std::unique_ptr<PackageVersionsLinker> NewPackageVersionsLinker(const AppContainer& container) {
  return std::make_unique<PackageVersionsLinkerImpl>(container);
}

std::unique_ptr<VersionPackagesLinker> NewVersionPackagesLinker(const AppContainer& container) {
  return std::make_unique<VersionPackagesLinkerImpl>(container);
}

}  // namespace zv::metadata::db::daos::packageversions
