// Search criteria as the search language hands them over: a JSON object
// whose members are criteria, or "$or"/"$and" lists of objects of criteria,
// each added to a package or a version query (the first byte picks which),
// and the where part rendered for every dialect. Nothing may throw or
// crash; refusals are values.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "metadata/services/packages/queryparser/query_parser.h"
#include "metadata/services/packages/queryparser/testing/where_text.h"

namespace qp = zv::metadata::services::packages::queryparser;
using Json = zv::metadata::model::common::Json;

namespace {

template <class Query, class Parse>
void Run(const Json& criteria, Parse parse) {
  Query query;
  auto add = [&](const std::string& op, const std::string& key, const Json& value) {
    auto operand = qp::OperandFromJson(value);
    return operand && parse(op, key, *operand, query).has_value();
  };
  for (const auto& [key, value] : criteria.items()) {
    if ((key == "$or" || key == "$and") && value.is_array()) {
      for (const auto& member : value) {
        if (!member.is_object()) continue;
        for (const auto& [k, v] : member.items()) {
          if (!add(key, k, v)) return;
        }
      }
    } else if (!add("$and", key, value)) {
      return;
    }
  }
  const auto copy = query.Clone();
  for (auto dialect : {zv::metadata::db::daos::Dialect::kPostgres, zv::metadata::db::daos::Dialect::kMariadb,
                       zv::metadata::db::daos::Dialect::kSqlite, zv::metadata::db::daos::Dialect::kMssql,
                       zv::metadata::db::daos::Dialect::kOracle}) {
    (void)qp::testing::WhereText(copy.Query, dialect);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 64 * 1024) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const Json criteria = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (criteria.is_discarded() || !criteria.is_object()) return 0;
  if (data[0] & 1) {
    Run<qp::VersionQuery>(criteria, qp::ParseVersionCriterion);
  } else {
    Run<qp::PackageQuery>(criteria, qp::ParsePackageCriterion);
  }
  return 0;
}
