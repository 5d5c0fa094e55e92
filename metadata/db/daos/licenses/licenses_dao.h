// The lookup DAO of Licenses (md_licenses), linked by name from md_ver_licenses and md_pkg_licenses. See daos/lookups.h.
#pragma once

#include <memory>

#include "metadata/common/context/container/container.h"
#include "metadata/db/daos/lookups.h"
#include "metadata/model/records/records.h"

namespace zv::metadata::db::daos::licenses {

using LicensesDao = LookupDao<model::records::MetadataLicense>;

std::unique_ptr<LicensesDao> NewLicensesDao(const common::context::container::AppContainer& container);

}  // namespace zv::metadata::db::daos::licenses
