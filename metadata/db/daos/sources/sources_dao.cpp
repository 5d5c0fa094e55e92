#include "metadata/db/daos/sources/sources_dao.h"

namespace zv::metadata::db::daos::sources {
namespace {

struct Traits {
  using Row = model::records::MetadataSource;
  static constexpr std::string_view kTable = "md_sources";
  static constexpr std::string_view kLookupColumn = "id";
  static constexpr std::string_view kLinkColumn = "source_id";
  static constexpr std::string_view kRepeatedId =
      "finding sources by ID failed. data inconsistency, more than "
      "one sources with the same id ";
  static constexpr std::string_view kRepeatedName =
      "finding sources by name failed; data inconsistency, more "
      "than one source with name ";
  static std::vector<std::string> Filters() { return {"name"}; }
};

}  // namespace

std::unique_ptr<SourcesDao> NewSourcesDao(const common::context::container::AppContainer& container) {
  return std::make_unique<internal::LookupDaoImpl<Traits>>(container);
}

}  // namespace zv::metadata::db::daos::sources
