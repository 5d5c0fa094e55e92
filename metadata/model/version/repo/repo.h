// A repository that holds a version: the repository (a named entity shared by
// all versions) and the version's lead file path in it.
#pragma once

#include <set>

#include "metadata/model/common/subentity.h"
#include "metadata/model/version/repo/lead_hash.h"

namespace zv::metadata::model::version::repo {

class Model : public common::EntityModel {
 public:
  std::string Name;
  std::string Url;
  std::string LeadFilePath;
  std::string Type;
  // Reported by the writer; never stored in the repository rows.
  std::int64_t DownloadCount = 0;

  static Result<std::shared_ptr<Model>> FromRequestModel(const common::Json& body);
  // Never carries "download_count".
  common::Json ToRequestModel() const;
  // The members of the body into the open object `o` (common::Json or
  // common::JsonWriter).
  template <class Out>
  void WriteRequestFields(Out& o) const;
  model::records::MetadataRepo ToDaoModel(std::int64_t id) const;
  // Lead file path and lead hash NULL when the path is empty.
  model::records::MetadataVersionRepo ToVersionDaoModel(std::int64_t id, std::int64_t version_id,
                                                    std::int64_t repo_id) const;
  model::records::CompoundRepoVersionRepo ToCompoundVersionRepoDaoModel(std::int64_t id, std::int64_t version_id,
                                                                   std::int64_t repo_id) const;
  std::shared_ptr<Model> Clone() const { return std::make_shared<Model>(*this); }

  bool IsEqualUpdateabaleFields(const common::DbEntity& stored) const override;
  bool IsSameEntity(const common::DbEntity& stored) const override;
  Result<std::shared_ptr<common::DbEntity>> Merge(const common::DbEntity& stored) const override;
};

// The repositories of a version after a PATCH: the stored list unchanged when
// `patch_keys` lacks `list_key`; otherwise the stored and patched entries
// keyed by name and lead file path, a patched entry replacing a stored one,
// in no defined order. A PATCH never removes a repository.
common::List<Model> Merge(const common::List<Model>& stored, const common::List<Model>& patched,
                          const std::set<std::string, std::less<>>& patch_keys, std::string_view list_key);

}  // namespace zv::metadata::model::version::repo
