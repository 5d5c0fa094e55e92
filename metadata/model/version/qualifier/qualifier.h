// A version's qualifier: a name and a value.
#pragma once

#include "metadata/model/common/subentity.h"

namespace zv::metadata::model::version::qualifier {

struct Traits {
  using Row = model::records::MetadataVersionQualifier;
  static constexpr std::int64_t Row::*kParent = &Row::VersionId;
  static constexpr std::string_view kRowName = "MetadataVersionQualifier";
  static constexpr std::string_view kEntityName = "VersionQualifierEntity";
};

using Model = common::NameValueModel<Traits>;

}  // namespace zv::metadata::model::version::qualifier
