// The lookup DAO of Contributors (md_contributors), linked by id from md_ver_contributors. See daos/lookups.h.
#pragma once

#include <memory>

#include "metadata/common/context/container/container.h"
#include "metadata/db/daos/lookups.h"
#include "metadata/model/records/records.h"

namespace zv::metadata::db::daos::contributors {

using ContributorsDao = LookupDao<model::records::MetadataContributor>;

std::unique_ptr<ContributorsDao> NewContributorsDao(const common::context::container::AppContainer& container);

}  // namespace zv::metadata::db::daos::contributors
