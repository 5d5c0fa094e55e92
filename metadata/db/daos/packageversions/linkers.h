// The linkers between packages and versions: the join of the other table
// and the conditions and sort on its columns, for a composite query whose
// main table is md_packages (PackageVersionsLinker) or md_versions
// (VersionPackagesLinker). Neither touches the database; both keep only
// a logger and are safe to call from any number of tasks at once.
#pragma once

#include <memory>

#include "metadata/common/context/container/container.h"
#include "metadata/db/daos/clauses.h"

namespace zv::metadata::db::daos::packageversions {

using common::context::container::AppContainer;

// AppendClause: the join "md_versions ON md_packages.id =
// md_versions.package_id" whenever criteria are given (also when none names
// a version column), the version columns' where and sort entries, and the
// accepted version columns in column order. Null criteria: an empty clause.
class PackageVersionsLinker : public Linker {};

// As PackageVersionsLinker, from md_versions to md_packages and the package
// columns.
class VersionPackagesLinker : public Linker {};

std::unique_ptr<PackageVersionsLinker> NewPackageVersionsLinker(const AppContainer& container);
std::unique_ptr<VersionPackagesLinker> NewVersionPackagesLinker(const AppContainer& container);

}  // namespace zv::metadata::db::daos::packageversions
