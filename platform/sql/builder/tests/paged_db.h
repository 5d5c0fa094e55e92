// Runs the paged-select cases against an empty database of dialect `d`.
#pragma once

#include "platform/sql/builder/dialect.h"
#include "platform/sql/db.h"

namespace zv::platform::sql::builder::testing {
void CheckPagedQueries(DB& db, Dialect d);
}
