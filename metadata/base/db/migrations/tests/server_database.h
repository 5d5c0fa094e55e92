// A fresh database on the test process's private server of `kind`, as a
// data source for platform/sql.
#pragma once

#include <string>

#include "platform/core/result.h"
#include "testing/dbserver/dbserver.h"

namespace zv::metadata::base::db::migrations::testing {

inline Result<std::string> NewServerDatabase(zv::testing::dbserver::Kind kind) {
  auto server = zv::testing::dbserver::Server::Get(kind);
  if (!server) return Fail(server.error());
  auto name = (*server)->CreateDatabase();
  if (!name) return Fail(name.error());
  return (*server)->Dsn(*name);
}

}  // namespace zv::metadata::base::db::migrations::testing
