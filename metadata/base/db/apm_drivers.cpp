#include "metadata/base/db/apm_drivers.h"

#include <string>

#include "commons/newrelic/apm.h"
#include "metadata/base/db/context_keys.h"
#include "metadata/model/database_type.h"
#include "platform/sql/observer.h"

namespace zv::metadata::base::db {
namespace {

using model::DatabaseType;

// The datastore product each instrumented driver reports; MariaDB shares
// MySQL's driver.
struct Instrumented {
  DatabaseType type;
  const char* product;
};
constexpr Instrumented kInstrumented[] = {
    {DatabaseType::kSqlite, "SQLite"},
    {DatabaseType::kPostgresql, "Postgres"},
    {DatabaseType::kMysql, "MySQL"},
};

platform::sql::StatementObserver SegmentRecorder(std::string product) {
  return [product = std::move(product)](const zv::Context& ctx, const platform::sql::StatementEvent& e) {
    const auto* txn = ctx.Value(kApmTransaction);
    if (txn == nullptr || *txn == nullptr) return;
    (*txn)->RecordDatastoreSegment({product, commons::newrelic::SqlOperation(e.text), e.duration});
  };
}

}  // namespace

Status RegisterApmDrivers() {
  for (const Instrumented& i : kInstrumented) {
    Status st = platform::sql::RegisterObservedDriver(model::ToDriverName(i.type, true),
                                                      model::ToDriverName(i.type, false), SegmentRecorder(i.product));
    if (!st) return st;
  }
  return Ok();
}

}  // namespace zv::metadata::base::db
