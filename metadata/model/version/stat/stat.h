// A version's download statistics.
#pragma once

#include <cstdint>
#include <memory>

#include "metadata/model/common/body.h"

namespace zv::metadata::model::version::stat {

struct Model {
  std::int64_t DownloadCount = 0;

  static Result<std::shared_ptr<Model>> FromRequestModel(const common::Json& body) {
    return common::Decode<Model>(body, "VersionStatsEntity", [](const common::Reader& r, Model& m) {
      return r.Int("download_count", m.DownloadCount);
    });
  }
  common::Json ToRequestModel() const { return common::RequestTree(*this); }
  template <class Out>
  void WriteRequestFields(Out& j) const {
    common::PutInt(j, "download_count", DownloadCount);
  }
};

}  // namespace zv::metadata::model::version::stat
