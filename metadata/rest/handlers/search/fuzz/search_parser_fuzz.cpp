// A search query as POST /api/v1/search receives it: cut into its parts,
// read into package and version query records over the real condition
// parsers, and its values checked against their fields. Nothing may throw,
// crash or take more than linear time.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "metadata/rest/handlers/search/search_query.h"
#include "metadata/services/packages/queryparser/query_parser.h"

namespace search = zv::metadata::rest::handlers::search;
namespace packages = zv::metadata::services::packages::queryparser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto parser = search::newSearchParser();
  if (size > 64 * 1024) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parts = parser->parseParts(text);
  if (!parts) return 0;
  bool unreadable = false;
  auto find = search::readObject(parts->find);
  auto pq = search::packageQueryOf(*parts, unreadable);
  auto vq = search::versionQueryOf(*parts, unreadable);
  if (!find) return 0;
  (void)search::loopAndParseQuery<search::PackageQuery>(*find, pq, packages::ParsePackageCriterion);
  (void)search::loopAndParseQuery<search::VersionQuery>(*find, vq, packages::ParseVersionCriterion);
  (void)search::checkConditionValues(pq);
  (void)search::checkConditionValues(vq);
  return 0;
}
