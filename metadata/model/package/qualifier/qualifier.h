// A package's qualifier: a name and a value.
#pragma once

#include "metadata/model/common/subentity.h"
#include "metadata/model/version/qualifier/qualifier.h"

namespace zv::metadata::model::package::qualifier {

struct Traits {
  using Row = model::records::MetadataPackageQualifier;
  static constexpr std::int64_t Row::*kParent = &Row::PackageId;
  static constexpr std::string_view kRowName = "MetadataPackageQualifier";
  static constexpr std::string_view kEntityName = "PackageQualifierEntity";
};

using Model = common::NameValueModel<Traits>;

// A version's list as package models, field by field; absent gives absent.
inline common::List<Model> FromVersionModel(const common::List<version::qualifier::Model>& list) {
  return common::ConvertList<Model>(list, [](const auto& from, Model& to) {
    to.Name = from.Name;
    to.Value = from.Value;
  });
}

}  // namespace zv::metadata::model::package::qualifier
