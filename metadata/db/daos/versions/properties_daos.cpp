#include "metadata/db/daos/versions/properties_daos.h"

namespace zv::metadata::db::daos::versions {
namespace {

using internal::PropertyDaoImpl;

template <class R, class M>
struct VersionSide {
  using Row = R;
  using Model = M;
  static constexpr std::int64_t R::*kOwner = &R::VersionId;
  static constexpr bool kPackageSide = false;
  static constexpr std::string_view kOwnerColumn = "version_id";
  static constexpr std::string_view kOwnerTable = "md_versions";
};

struct Qualifiers : VersionSide<model::records::MetadataVersionQualifier, model::version::qualifier::Model> {
  static constexpr bool kTag = false;
  static constexpr std::string_view kTable = "md_ver_qualifiers";
  static constexpr std::string_view kRowName = "MetadataVersionQualifier";
  // The value became NOT NULL there in a later migration.
  static bool ValueNotNull(Dialect d) { return d == Dialect::kMysql || d == Dialect::kMariadb || d == Dialect::kMssql; }
};

struct Tags : VersionSide<model::records::MetadataVersionTag, model::version::tag::Model> {
  static constexpr bool kTag = true;
  static constexpr std::string_view kTable = "md_ver_tags";
  static constexpr std::string_view kRowName = "MetadataVersionTag";
  static bool ValueNotNull(Dialect) { return true; }
};

struct UserProperties
    : VersionSide<model::records::MetadataVersionUserProperty, model::version::userproperty::Model> {
  static constexpr bool kTag = false;
  static constexpr std::string_view kTable = "md_ver_user_properties";
  static constexpr std::string_view kRowName = "MetadataVersionUserProperty";
  // The value became NOT NULL on SQL Server in a later migration.
  static bool ValueNotNull(Dialect d) { return d == Dialect::kMssql; }
};

}  // namespace

std::unique_ptr<VersionQualifiersDao> NewVersionQualifiersDao(const AppContainer& container,
                                                              std::shared_ptr<storage::common::IdGenerator> ids) {
  return std::make_unique<PropertyDaoImpl<Qualifiers, VersionQualifiersDao>>(container, std::move(ids));
}

std::unique_ptr<VersionTagsDao> NewVersionTagsDao(const AppContainer& container,
                                                  std::shared_ptr<storage::common::IdGenerator> ids) {
  return std::make_unique<PropertyDaoImpl<Tags, VersionTagsDao>>(container, std::move(ids));
}

std::unique_ptr<VersionUserPropertiesDao> NewVersionUserPropertiesDao(
    const AppContainer& container, std::shared_ptr<storage::common::IdGenerator> ids) {
  return std::make_unique<PropertyDaoImpl<UserProperties, VersionUserPropertiesDao>>(container, std::move(ids));
}

}  // namespace zv::metadata::db::daos::versions
