// A package's vulnerability summary.
#pragma once

#include "metadata/model/common/vulnsummary.h"

namespace zv::metadata::model::package::vulnsummary {

using Model = common::VulnsSummary;
inline constexpr std::string_view kEntityName = "PackageVulnsSummaryEntity";

}  // namespace zv::metadata::model::package::vulnsummary
