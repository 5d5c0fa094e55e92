#include "metadata/db/daos/contributors/contributors_dao.h"

namespace zv::metadata::db::daos::contributors {
namespace {

struct Traits {
  using Row = model::records::MetadataContributor;
  static constexpr std::string_view kTable = "md_contributors";
  static constexpr std::string_view kLookupColumn = "id";
  static constexpr std::string_view kLinkColumn = "contributor_id";
  static constexpr std::string_view kRepeatedId =
      "finding contributors by id failed. data inconsistency, "
      "multiple entities with entity id ";
  static constexpr std::string_view kRepeatedName = "multiple entities with entity name ";
  static std::vector<std::string> Filters() { return model::records::MetadataContributor::ColumnList(); }
};

}  // namespace

std::unique_ptr<ContributorsDao> NewContributorsDao(const common::context::container::AppContainer& container) {
  return std::make_unique<internal::LookupDaoImpl<Traits>>(container);
}

}  // namespace zv::metadata::db::daos::contributors
