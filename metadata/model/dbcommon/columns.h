// The column names of a row record, derived from its field names.
//
// Stateless; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "metadata/util/collections/collections.h"

namespace zv::metadata::model::dbcommon {

using util::collections::FieldInfo;

// A field name as a column name: words split before capitals ("VcsUrl" ->
// "vcs_url", "FileTargetId" -> "file_target_id"), a run of capitals kept as
// one word whose last capital starts the next ("URLPath" -> "url_path"),
// then lower case.
std::string ColumnName(std::string_view field);

// The record's columns: its fields in declaration order, less those whose
// column mapping is exactly "-", each named by ColumnName.
std::vector<std::string> ExtractDbColumns(std::span<const FieldInfo> fields);

}  // namespace zv::metadata::model::dbcommon
