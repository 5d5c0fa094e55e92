// Private to the sql library: the process-wide settings of libsqlite3 that
// the SQLite driver makes before the library first initializes.
#pragma once

namespace zv::platform::sql::driver {

// Installs our mutexes in SQLite (SpinParkMutex for the non-recursive ones,
// which the shared cache's mutex makes worth it) and turns its heap
// statistics off. Runs once per process, from any thread; later calls do
// nothing. If the library was already initialized by someone else, its
// settings stand.
void ConfigureSqliteLibrary();

}  // namespace zv::platform::sql::driver
