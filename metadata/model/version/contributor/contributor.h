// A contributor of a version: a named entity shared by all versions, linked
// to each version that names it.
#pragma once

#include "metadata/model/common/subentity.h"

namespace zv::metadata::model::version::contributor {

// The kind of a contributor, as the writer names it.
using Type = std::string;

class Model : public common::EntityModel {
 public:
  std::string Name;
  contributor::Type Type;
  std::string Email;
  std::string Url;

  static Result<std::shared_ptr<Model>> FromRequestModel(const common::Json& body);
  common::Json ToRequestModel() const;
  // The members of the body into the open object `o` (common::Json or
  // common::JsonWriter).
  template <class Out>
  void WriteRequestFields(Out& o) const;
  model::records::MetadataContributor ToDaoModel(std::int64_t id) const;
  model::records::MetadataVersionContributor ToVersionDaoModel(std::int64_t id, std::int64_t version_id,
                                                           std::int64_t contributor_id) const;
  model::records::CompoundContributorVersionContributor ToCompoundVersionRepoDaoModel(std::int64_t id,
                                                                                 std::int64_t version_id,
                                                                                 std::int64_t contributor_id) const;

  bool IsEqualUpdateabaleFields(const common::DbEntity& stored) const override;
  bool IsSameEntity(const common::DbEntity& stored) const override;
  Result<std::shared_ptr<common::DbEntity>> Merge(const common::DbEntity& stored) const override;
};

}  // namespace zv::metadata::model::version::contributor
