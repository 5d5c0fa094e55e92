// A version's tag.
#pragma once

#include "metadata/model/common/subentity.h"

namespace zv::metadata::model::version::tag {

struct Traits {
  using Row = model::records::MetadataVersionTag;
  static constexpr std::int64_t Row::*kParent = &Row::VersionId;
  static constexpr std::string_view kRowName = "MetadataVersionTag";
  static constexpr std::string_view kEntityName = "VersionTagEntity";
};

using Model = common::TagModel<Traits>;

}  // namespace zv::metadata::model::version::tag
