// A package's tag.
#pragma once

#include "metadata/model/common/subentity.h"
#include "metadata/model/version/tag/tag.h"

namespace zv::metadata::model::package::tag {

struct Traits {
  using Row = model::records::MetadataPackageTag;
  static constexpr std::int64_t Row::*kParent = &Row::PackageId;
  static constexpr std::string_view kRowName = "MetadataPackageTag";
  static constexpr std::string_view kEntityName = "PackageTagEntity";
};

using Model = common::TagModel<Traits>;

// A version's tags as package tags; absent gives absent.
inline common::List<Model> FromVersionModel(const common::List<version::tag::Model>& list) {
  return common::ConvertList<Model>(list, [](const auto& from, Model& to) { to.Value = from.Value; });
}

}  // namespace zv::metadata::model::package::tag
