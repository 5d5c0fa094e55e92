// A version's vulnerability summary.
#pragma once

#include "metadata/model/common/vulnsummary.h"

namespace zv::metadata::model::version::vulnsummary {

using Model = common::VulnsSummary;
inline constexpr std::string_view kEntityName = "VersionVulnsSummaryEntity";

}  // namespace zv::metadata::model::version::vulnsummary
