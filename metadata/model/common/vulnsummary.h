// Counts of vulnerabilities by level, as packages and versions carry them.
#pragma once

#include <cstdint>
#include <memory>

#include "metadata/model/common/body.h"

namespace zv::metadata::model::common {

struct VulnsSummary {
  std::int64_t High = 0;
  std::int64_t Medium = 0;
  std::int64_t Low = 0;
  std::int64_t Info = 0;
  std::int64_t Unknown = 0;
  std::int64_t Skipped = 0;

  static Result<std::shared_ptr<VulnsSummary>> FromRequestModel(const Json& body, std::string_view entity) {
    return Decode<VulnsSummary>(body, entity, [](const Reader& r, VulnsSummary& m) -> Status {
      for (auto [key, field] : {std::pair{"high", &m.High}, {"medium", &m.Medium}, {"low", &m.Low},
                                {"info", &m.Info}, {"unknown", &m.Unknown}, {"skipped", &m.Skipped}}) {
        if (auto st = r.Int(key, *field); !st) return st;
      }
      return Ok();
    });
  }
  Json ToRequestModel() const { return RequestTree(*this); }
  template <class Out>
  void WriteRequestFields(Out& j) const {
    PutInt(j, "high", High);
    PutInt(j, "medium", Medium);
    PutInt(j, "low", Low);
    PutInt(j, "info", Info);
    PutInt(j, "unknown", Unknown);
    PutInt(j, "skipped", Skipped);
  }
  // The counts of a summary row (either side).
  template <class Row>
  static std::shared_ptr<VulnsSummary> FromRow(const Row& r) {
    return std::make_shared<VulnsSummary>(VulnsSummary{r.High, r.Medium, r.Low, r.Info, r.Unknown, r.Skipped});
  }
  template <class Row>
  Row ToRow() const {
    Row r;
    r.High = High, r.Medium = Medium, r.Low = Low, r.Info = Info, r.Unknown = Unknown, r.Skipped = Skipped;
    return r;
  }
};

}  // namespace zv::metadata::model::common
