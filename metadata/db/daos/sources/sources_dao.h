// The lookup DAO of Package info sources (md_sources), linked by id from md_pkg_info_sources. See daos/lookups.h.
#pragma once

#include <memory>

#include "metadata/common/context/container/container.h"
#include "metadata/db/daos/lookups.h"
#include "metadata/model/records/records.h"

namespace zv::metadata::db::daos::sources {

using SourcesDao = LookupDao<model::records::MetadataSource>;

std::unique_ptr<SourcesDao> NewSourcesDao(const common::context::container::AppContainer& container);

}  // namespace zv::metadata::db::daos::sources
