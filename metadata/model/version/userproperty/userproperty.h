// A version's user property: a name and a value.
#pragma once

#include "metadata/model/common/subentity.h"

namespace zv::metadata::model::version::userproperty {

struct Traits {
  using Row = model::records::MetadataVersionUserProperty;
  static constexpr std::int64_t Row::*kParent = &Row::VersionId;
  static constexpr std::string_view kRowName = "MetadataVersionUserProperty";
  static constexpr std::string_view kEntityName = "VersionUserPropertyEntity";
};

using Model = common::NameValueModel<Traits>;

}  // namespace zv::metadata::model::version::userproperty
