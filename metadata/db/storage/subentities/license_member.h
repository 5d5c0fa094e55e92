// What the license members of versions and packages share: md_licenses
// rows, found by name, that each link names by name.
#pragma once

#include <memory>
#include <string>

#include "metadata/db/daos/licenses/licenses_dao.h"
#include "metadata/model/records/records.h"

namespace zv::metadata::db::storage::subentities {

template <class ModelT, class LinkT>
struct LicenseMember {
  using Model = ModelT;
  using Entity = model::records::MetadataLicense;
  using Link = LinkT;
  using EntityDao = daos::licenses::LicensesDao;
  static constexpr bool kByName = true;

  static std::string EntityName(const Model& m) { return m.Name; }
  static Entity NewEntity(const Model& m, std::int64_t id) { return m.ToDaoModel(id); }
  static std::shared_ptr<Model> ToModel(const Entity& e, const Link& l) {
    auto m = std::make_shared<Model>();
    m->Name = e.Name;
    m->Url = e.Url.value_or("");
    m->Description = e.Description.value_or("");
    m->Modified = l.Modified;
    m->Source = l.Source;
    return m;
  }
  static const std::string& LinkEntityName(const Link& l) { return l.Name; }
};

}  // namespace zv::metadata::db::storage::subentities
