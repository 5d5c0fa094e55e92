// A file of a version: its name and checksums, lead flag, length, MIME
// type, build target and qualifiers, with its REST body ("FileEntity") and
// its rows. In a version's list patch a file matches only a stored
// version-file link of its name and SHA-256, and such a match is never
// updated.
//
// Models are plain values owned by the task that built them.
#pragma once

#include "metadata/model/common/subentity.h"
#include "metadata/model/file/qualifier/qualifier.h"

namespace zv::metadata::model::file {

class Model : public common::EntityModel {
 public:
  std::int64_t Id = 0;  // row id; never in a body
  std::string Name;
  std::string Sha256;
  std::string Sha1;
  std::string Md5;
  bool IsLead = false;
  std::int64_t Length = 0;
  std::string MimeType;
  common::List<qualifier::Model> Qualifiers;
  std::string Arch;
  std::string Dist;
  std::string Compiler;
  std::string CompilerVersion;

  common::Json ToRequestModel() const;
  // The members of the body into the open object `o` (common::Json or
  // common::JsonWriter).
  template <class Out>
  void WriteRequestFields(Out& o) const;
  model::records::MetadataFile ToDaoModel(std::int64_t id, std::optional<std::int64_t> file_target_id) const;
  model::records::CompoundFileVersionFile ToCompoundVersionFileDaoModel(std::int64_t link_id, std::int64_t version_id,
                                                                    std::int64_t file_id,
                                                                    std::optional<std::int64_t> file_target_id) const;
  // The four target columns, each NULL when empty.
  model::records::MetadataFileTarget ToTargetDaoModel(std::int64_t id) const;
  // One row per qualifier, value NULL when empty; ids left 0.
  std::vector<model::records::MetadataFileQualifier> ToQualifierDaoModel() const;

  bool IsEqualUpdateabaleFields(const common::DbEntity& stored) const override;
  bool IsSameEntity(const common::DbEntity& stored) const override;
  Result<std::shared_ptr<common::DbEntity>> Merge(const common::DbEntity& stored) const override;
};

// A model from one body; Id 0. A value of the wrong JSON type is an error.
Result<std::shared_ptr<Model>> FromRequestModel(const common::Json& body);
// Models from an array of bodies; absent or null gives absent.
Result<common::List<Model>> FromRequestModels(const common::Json* bodies);
// A model from its rows; without a target row the target fields are empty.
std::shared_ptr<Model> FromDaoModel(const model::records::MetadataFile& row, const model::records::MetadataFileTarget* target,
                                    const std::vector<model::records::MetadataFileQualifier>* qualifiers);
// The bodies of a list, same length and order.
common::Json ToRequestModel(const common::List<Model>& models);

}  // namespace zv::metadata::model::file
