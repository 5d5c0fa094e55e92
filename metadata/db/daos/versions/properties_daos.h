// The property DAOs of versions: qualifiers (md_ver_qualifiers), tags
// (md_ver_tags) and user properties (md_ver_user_properties). See
// daos/properties.h for what the family does; FindByVersionIdsAsync sends
// one PropertiesResult of the member's rows.
#pragma once

#include <memory>

#include "metadata/common/context/container/container.h"
#include "metadata/db/daos/properties.h"
#include "metadata/model/records/records.h"
#include "metadata/model/version/qualifier/qualifier.h"
#include "metadata/model/version/tag/tag.h"
#include "metadata/model/version/userproperty/userproperty.h"

namespace zv::metadata::db::daos::versions {

using common::context::container::AppContainer;

using VersionQualifiersDao =
    VersionPropertyDao<model::records::MetadataVersionQualifier, model::version::qualifier::Model>;
using VersionTagsDao = VersionPropertyDao<model::records::MetadataVersionTag, model::version::tag::Model>;
using VersionUserPropertiesDao =
    VersionPropertyDao<model::records::MetadataVersionUserProperty, model::version::userproperty::Model>;

using VersionQualifiersResult = PropertiesResult<model::records::MetadataVersionQualifier>;
using VersionTagsResult = PropertiesResult<model::records::MetadataVersionTag>;
using VersionUserPropertiesResult = PropertiesResult<model::records::MetadataVersionUserProperty>;

std::unique_ptr<VersionQualifiersDao> NewVersionQualifiersDao(const AppContainer& container,
                                                              std::shared_ptr<storage::common::IdGenerator> ids);
std::unique_ptr<VersionTagsDao> NewVersionTagsDao(const AppContainer& container,
                                                  std::shared_ptr<storage::common::IdGenerator> ids);
std::unique_ptr<VersionUserPropertiesDao> NewVersionUserPropertiesDao(
    const AppContainer& container, std::shared_ptr<storage::common::IdGenerator> ids);

}  // namespace zv::metadata::db::daos::versions
