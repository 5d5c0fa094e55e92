// The APM-instrumented SQL drivers: "nrsqlite3", "nrpostgres" and "nrmysql"
// run on the plain SQLite, PostgreSQL and MySQL drivers and record each
// statement as a datastore segment of the APM transaction the statement's
// context holds (kApmTransaction); a statement outside one records nothing.
// SQL Server and Oracle have no instrumented variant.
#pragma once

#include "platform/core/result.h"

namespace zv::metadata::base::db {

// Registers the instrumented drivers with the SQL pool; safe to call again
// and from any thread (each call puts the same drivers in place). Call it
// before opening a pool with one of their names.
Status RegisterApmDrivers();

}  // namespace zv::metadata::base::db
