#include "metadata/db/daos/licenses/licenses_dao.h"

namespace zv::metadata::db::daos::licenses {
namespace {

struct Traits {
  using Row = model::records::MetadataLicense;
  static constexpr std::string_view kTable = "md_licenses";
  static constexpr std::string_view kLookupColumn = "name";
  static constexpr std::string_view kLinkColumn = "name";
  static constexpr std::string_view kRepeatedId =
      "finding licenses by id failed. data inconsistency, multiple "
      "entities with entity id ";
  static constexpr std::string_view kRepeatedName = "multiple entities with entity name ";
  static std::vector<std::string> Filters() { return {"name"}; }
};

}  // namespace

std::unique_ptr<LicensesDao> NewLicensesDao(const common::context::container::AppContainer& container) {
  return std::make_unique<internal::LookupDaoImpl<Traits>>(container);
}

}  // namespace zv::metadata::db::daos::licenses
