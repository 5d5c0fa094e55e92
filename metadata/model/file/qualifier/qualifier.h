// A file's qualifier: a name and a value, stored with NULL for an empty
// value. Not compared by list patches (file links are replaced whole).
#pragma once

#include "metadata/model/common/body.h"
#include "metadata/model/records/records.h"

namespace zv::metadata::model::file::qualifier {

struct Model {
  std::string Name;
  std::string Value;

  static Result<std::shared_ptr<Model>> FromRequestModel(const common::Json& body) {
    return common::Decode<Model>(body, "FileQualifierEntity", [](const common::Reader& r, Model& m) -> Status {
      if (auto st = r.Str("name", m.Name); !st) return st;
      return r.Str("value", m.Value);
    });
  }
  static std::shared_ptr<Model> FromDaoModel(const model::records::MetadataFileQualifier& row) {
    return std::make_shared<Model>(Model{row.Name, row.Value.value_or("")});
  }
  common::Json ToRequestModel() const { return common::RequestTree(*this); }
  template <class Out>
  void WriteRequestFields(Out& j) const {
    common::PutStr(j, "name", Name);
    common::PutStr(j, "value", Value);
  }
};

}  // namespace zv::metadata::model::file::qualifier
