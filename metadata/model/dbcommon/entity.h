// List patching: the child rows a package or version has stored compared
// with the list a write wants, split into rows to insert, rows to update and
// ids to delete.
//
// Entities and patches belong to the task that made them; not synchronised.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/result.h"
#include "platform/sql/value.h"

namespace zv::metadata::model::dbcommon {

// Column name -> value, as a row's updatable columns or all its columns.
using ValueMap = std::map<std::string, platform::sql::Value>;

// A stored child row.
class DbEntity {
 public:
  virtual ~DbEntity() = default;
  // The row's id.
  virtual std::int64_t Identifier() const = 0;
  // The columns an update may change, with their values; absent when none may.
  virtual std::optional<ValueMap> UpdateableColumnsToValues() const = 0;
};

// A wanted child.
class EntityModel {
 public:
  virtual ~EntityModel() = default;
  // Whether `stored`'s updatable columns already hold the wanted values.
  virtual bool IsEqualUpdateabaleFields(const DbEntity& stored) const = 0;
  // Whether `stored` is this child, by its identifying fields.
  virtual bool IsSameEntity(const DbEntity& stored) const = 0;
  // `stored` with the wanted values merged in.
  virtual Result<std::shared_ptr<DbEntity>> Merge(const DbEntity& stored) const = 0;
};

class EntityListPatch {
 public:
  EntityListPatch(std::vector<std::shared_ptr<const EntityModel>> to_insert,
                  std::vector<std::shared_ptr<DbEntity>> to_update, std::vector<std::int64_t> to_delete)
      : to_insert_(std::move(to_insert)), to_update_(std::move(to_update)), to_delete_(std::move(to_delete)) {}

  const std::vector<std::int64_t>& ToDeleteIds() const { return to_delete_; }
  const std::vector<std::shared_ptr<const EntityModel>>& ToInsert() const { return to_insert_; }
  const std::vector<std::shared_ptr<DbEntity>>& ToUpdate() const { return to_update_; }

 private:
  std::vector<std::shared_ptr<const EntityModel>> to_insert_;
  std::vector<std::shared_ptr<DbEntity>> to_update_;
  std::vector<std::int64_t> to_delete_;
};

// Each wanted model, in order, takes the first remaining stored entity it is
// the same entity as: merged into the update list when its updatable values
// differ, nothing when they match; a model matching none is to insert. The
// stored entities left over are to delete, in their order. Fails only with
// a Merge error, returned unchanged.
Result<EntityListPatch> NewEntityListPatch(std::vector<std::shared_ptr<DbEntity>> stored,
                                           std::vector<std::shared_ptr<const EntityModel>> wanted);

}  // namespace zv::metadata::model::dbcommon
