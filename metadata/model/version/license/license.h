// A version's license: the license itself (name, description, url) and the
// version's link to it (source, modified).
#pragma once

#include "metadata/model/common/subentity.h"

namespace zv::metadata::model::version::license {

struct Traits {
  using Compound = model::records::CompoundLicenseVersionLicense;
  static constexpr std::int64_t Compound::*kParent = &Compound::VersionId;
  static constexpr std::string_view kCompoundName = "CompoundLicenseVersionLicense";
};

class Model : public common::LicenseModel<Traits> {
 public:
  static Result<std::shared_ptr<Model>> FromRequestModel(const common::Json& body) {
    auto m = LicenseModel::FromRequestModel(body);
    if (!m) return Fail(m.error());
    auto out = std::make_shared<Model>();
    static_cast<LicenseModel&>(*out) = **m;
    return out;
  }
  model::records::MetadataVersionLicense ToVersionDaoModel(std::int64_t id, std::int64_t version_id,
                                                       const std::string& license_name) const {
    model::records::MetadataVersionLicense r;
    r.Id = id;
    r.VersionId = version_id;
    r.Name = license_name;
    r.Source = Source;
    r.Modified = Modified;
    return r;
  }
  model::records::CompoundLicenseVersionLicense ToCompoundLicenseVersionLicense(std::int64_t id,
                                                                           std::int64_t version_id) const {
    return ToCompound(id, version_id);
  }
};

}  // namespace zv::metadata::model::version::license
