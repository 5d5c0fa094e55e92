// The property DAOs of packages: qualifiers (md_pkg_qualifiers), tags
// (md_pkg_tags) and user properties (md_pkg_user_properties). See
// daos/properties.h for what the family does; FindByPackageIdsAsync sends
// one PropertiesResult of the member's rows.
#pragma once

#include <memory>

#include "metadata/common/context/container/container.h"
#include "metadata/db/daos/properties.h"
#include "metadata/model/package/qualifier/qualifier.h"
#include "metadata/model/package/tag/tag.h"
#include "metadata/model/package/userproperty/userproperty.h"
#include "metadata/model/records/records.h"

namespace zv::metadata::db::daos::packages {

using common::context::container::AppContainer;

using PackageQualifiersDao =
    PackagePropertyDao<model::records::MetadataPackageQualifier, model::package::qualifier::Model>;
using PackageTagsDao = PackagePropertyDao<model::records::MetadataPackageTag, model::package::tag::Model>;
using PackageUserPropertiesDao =
    PackagePropertyDao<model::records::MetadataPackageUserProperty, model::package::userproperty::Model>;

using PackageQualifiersResult = PropertiesResult<model::records::MetadataPackageQualifier>;
using PackageTagsResult = PropertiesResult<model::records::MetadataPackageTag>;
using PackageUserPropertiesResult = PropertiesResult<model::records::MetadataPackageUserProperty>;

std::unique_ptr<PackageQualifiersDao> NewPackageQualifiersDao(const AppContainer& container,
                                                              std::shared_ptr<storage::common::IdGenerator> ids);
std::unique_ptr<PackageTagsDao> NewPackageTagsDao(const AppContainer& container,
                                                  std::shared_ptr<storage::common::IdGenerator> ids);
std::unique_ptr<PackageUserPropertiesDao> NewPackageUserPropertiesDao(
    const AppContainer& container, std::shared_ptr<storage::common::IdGenerator> ids);

}  // namespace zv::metadata::db::daos::packages
