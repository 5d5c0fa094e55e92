// The conditions the searches of the query API put on the list-valued
// sub-tables of their rows (tags, licenses, user properties): EXISTS
// sub-selects tied to the searched row by `owner`, a condition text such as
// "package_id = md_packages.id". Shared by the package and version searches.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "metadata/base/db/bearer.h"
#include "metadata/db/daos/list_filter.h"
#include "platform/sql/builder/builder.h"

namespace zv::metadata::db::daos {

// Empty present: rows with no (true) or some (false) sub-table row, the
// patterns unread. Otherwise each pattern matched, letter case ignored, by
// some row's `column`.
platform::sql::builder::SelectBuilder MatchCollection(const base::db::DatabaseBearer& bearer,
                                                      platform::sql::builder::SelectBuilder select,
                                                      const ListFilter& filter, const std::string& owner,
                                                      const std::string& table, const std::string& column);

// Each name pattern -> value pattern matched, letter case ignored, within
// one sub-table row; different entries may match different rows.
platform::sql::builder::SelectBuilder MatchNameValuePatterns(const base::db::DatabaseBearer& bearer,
                                                             platform::sql::builder::SelectBuilder select,
                                                             const std::map<std::string, std::string>& properties,
                                                             const std::string& owner, const std::string& table);

// Fresh statement builders of the bearer, for the paged forms.
std::function<platform::sql::builder::StatementBuilder()> StatementBuilders(
    std::shared_ptr<base::db::DatabaseBearer> bearer);

}  // namespace zv::metadata::db::daos
