#include "metadata/db/daos/packages/properties_daos.h"

namespace zv::metadata::db::daos::packages {
namespace {

using internal::PropertyDaoImpl;

template <class R, class M>
struct PackageSide {
  using Row = R;
  using Model = M;
  static constexpr std::int64_t R::*kOwner = &R::PackageId;
  static constexpr bool kPackageSide = true;
  static constexpr std::string_view kOwnerColumn = "package_id";
  static constexpr std::string_view kOwnerTable = "md_packages";
};

struct Qualifiers : PackageSide<model::records::MetadataPackageQualifier, model::package::qualifier::Model> {
  static constexpr bool kTag = false;
  static constexpr std::string_view kTable = "md_pkg_qualifiers";
  static constexpr std::string_view kRowName = "MetadataPackageQualifier";
  // The value became NOT NULL there in a later migration.
  static bool ValueNotNull(Dialect d) { return d == Dialect::kMysql || d == Dialect::kMariadb || d == Dialect::kMssql; }
};

struct Tags : PackageSide<model::records::MetadataPackageTag, model::package::tag::Model> {
  static constexpr bool kTag = true;
  static constexpr std::string_view kTable = "md_pkg_tags";
  static constexpr std::string_view kRowName = "MetadataPackageTag";
  static bool ValueNotNull(Dialect) { return true; }
};

struct UserProperties
    : PackageSide<model::records::MetadataPackageUserProperty, model::package::userproperty::Model> {
  static constexpr bool kTag = false;
  static constexpr std::string_view kTable = "md_pkg_user_properties";
  static constexpr std::string_view kRowName = "MetadataPackageUserProperty";
  static bool ValueNotNull(Dialect) { return false; }
};

}  // namespace

std::unique_ptr<PackageQualifiersDao> NewPackageQualifiersDao(const AppContainer& container,
                                                              std::shared_ptr<storage::common::IdGenerator> ids) {
  return std::make_unique<PropertyDaoImpl<Qualifiers, PackageQualifiersDao>>(container, std::move(ids));
}

std::unique_ptr<PackageTagsDao> NewPackageTagsDao(const AppContainer& container,
                                                  std::shared_ptr<storage::common::IdGenerator> ids) {
  return std::make_unique<PropertyDaoImpl<Tags, PackageTagsDao>>(container, std::move(ids));
}

std::unique_ptr<PackageUserPropertiesDao> NewPackageUserPropertiesDao(
    const AppContainer& container, std::shared_ptr<storage::common::IdGenerator> ids) {
  return std::make_unique<PropertyDaoImpl<UserProperties, PackageUserPropertiesDao>>(container, std::move(ids));
}

}  // namespace zv::metadata::db::daos::packages
