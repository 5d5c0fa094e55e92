// A source of a package's information: a named entity shared by all
// packages, linked to each package with the time it last contributed.
#pragma once

#include "metadata/model/common/subentity.h"

namespace zv::metadata::model::package::source {

class Model : public common::EntityModel {
 public:
  std::string Name;
  std::string Url;
  std::int64_t Modified = 0;

  static Result<std::shared_ptr<Model>> FromRequestModel(const common::Json& body);
  common::Json ToRequestModel() const;
  // The members of the body into the open object `o` (common::Json or
  // common::JsonWriter).
  template <class Out>
  void WriteRequestFields(Out& o) const;
  model::records::MetadataSource ToDaoModel(std::int64_t id) const;
  model::records::MetadataPackageInfoSource ToPackageInfoDaoModel(std::int64_t id, std::int64_t package_id,
                                                              std::int64_t source_id) const;
  model::records::CompoundSourcesPackageInfoSources ToCompoundPackageStorageDaoModel(std::int64_t id,
                                                                                 std::int64_t package_id,
                                                                                 std::int64_t source_id) const;

  bool IsEqualUpdateabaleFields(const common::DbEntity& stored) const override;
  bool IsSameEntity(const common::DbEntity& stored) const override;
  Result<std::shared_ptr<common::DbEntity>> Merge(const common::DbEntity& stored) const override;
};

}  // namespace zv::metadata::model::package::source
