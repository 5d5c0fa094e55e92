// A package's user property: a name and a value.
#pragma once

#include "metadata/model/common/subentity.h"
#include "metadata/model/version/userproperty/userproperty.h"

namespace zv::metadata::model::package::userproperty {

struct Traits {
  using Row = model::records::MetadataPackageUserProperty;
  static constexpr std::int64_t Row::*kParent = &Row::PackageId;
  static constexpr std::string_view kRowName = "MetadataPackageUserProperty";
  static constexpr std::string_view kEntityName = "PackageUserPropertyEntity";
};

using Model = common::NameValueModel<Traits>;

// A version's list as package models, field by field; absent gives absent.
inline common::List<Model> FromVersionModel(const common::List<version::userproperty::Model>& list) {
  return common::ConvertList<Model>(list, [](const auto& from, Model& to) {
    to.Name = from.Name;
    to.Value = from.Value;
  });
}

}  // namespace zv::metadata::model::package::userproperty
