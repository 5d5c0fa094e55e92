// A package's license: the license itself (name, description, url) and the
// package's link to it (source, modified).
#pragma once

#include "metadata/model/common/subentity.h"

namespace zv::metadata::model::package::license {

struct Traits {
  using Compound = model::records::CompoundLicensePackageLicense;
  static constexpr std::int64_t Compound::*kParent = &Compound::PackageId;
  static constexpr std::string_view kCompoundName = "CompoundLicensePackageLicense";
};

class Model : public common::LicenseModel<Traits> {
 public:
  Model() = default;
  static Result<std::shared_ptr<Model>> FromRequestModel(const common::Json& body) {
    auto m = LicenseModel::FromRequestModel(body);
    if (!m) return Fail(m.error());
    auto out = std::make_shared<Model>();
    static_cast<LicenseModel&>(*out) = **m;
    return out;
  }
  model::records::CompoundLicensePackageLicense ToCompoundLicensePackageLicense(std::int64_t id,
                                                                           std::int64_t package_id) const {
    return ToCompound(id, package_id);
  }
};

}  // namespace zv::metadata::model::package::license
