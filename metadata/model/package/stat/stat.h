// A package's follower and download statistics.
#pragma once

#include <cstdint>
#include <memory>

#include "metadata/model/common/body.h"

namespace zv::metadata::model::package::stat {

struct Model {
  std::int64_t FollowerCount = 0;
  std::int64_t DownloadCount = 0;

  static Result<std::shared_ptr<Model>> FromRequestModel(const common::Json& body) {
    return common::Decode<Model>(body, "PackageStatsEntity", [](const common::Reader& r, Model& m) -> Status {
      if (auto st = r.Int("follower_count", m.FollowerCount); !st) return st;
      return r.Int("download_count", m.DownloadCount);
    });
  }
  common::Json ToRequestModel() const { return common::RequestTree(*this); }
  template <class Out>
  void WriteRequestFields(Out& j) const {
    common::PutInt(j, "follower_count", FollowerCount);
    common::PutInt(j, "download_count", DownloadCount);
  }
};

}  // namespace zv::metadata::model::package::stat
