#include "metadata/model/dbcommon/entity.h"

namespace zv::metadata::model::dbcommon {

Result<EntityListPatch> NewEntityListPatch(std::vector<std::shared_ptr<DbEntity>> stored,
                                           std::vector<std::shared_ptr<const EntityModel>> wanted) {
  std::vector<std::shared_ptr<const EntityModel>> to_insert;
  std::vector<std::shared_ptr<DbEntity>> to_update;
  for (auto& model : wanted) {
    auto match = stored.begin();
    while (match != stored.end() && !model->IsSameEntity(**match)) ++match;
    if (match == stored.end()) {
      to_insert.push_back(std::move(model));
      continue;
    }
    if (!model->IsEqualUpdateabaleFields(**match)) {
      auto merged = model->Merge(**match);
      if (!merged) return Fail(merged.error());
      to_update.push_back(std::move(*merged));
    }
    stored.erase(match);
  }
  std::vector<std::int64_t> to_delete;
  to_delete.reserve(stored.size());
  for (const auto& e : stored) to_delete.push_back(e->Identifier());
  return EntityListPatch(std::move(to_insert), std::move(to_update), std::move(to_delete));
}

}  // namespace zv::metadata::model::dbcommon
