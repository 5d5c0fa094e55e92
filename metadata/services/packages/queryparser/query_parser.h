// The criteria of a package or version search as the search language hands
// them over, one criterion at a time: a dotted key ("version.files.sha256")
// names a component and a field, and the criterion lands in the query under
// its logical operator ("$and" or "$or").
//
// A field named twice under one operator keeps every value as alternatives,
// which the where part ORs under "$or" and ANDs under "$and". A checksum
// criterion becomes an "$or" group over the SHA-256, SHA-1 and MD5 of the
// files; the other "$and" criteria stay, and one "$or" group cannot hold it
// beside other conditions, so that mix is refused (kInvalidArgument).
//
// Stateless functions over a query the caller owns.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "metadata/common/queries/operand.h"
#include "metadata/common/queries/queries.h"
#include "metadata/model/common/body.h"
#include "platform/core/result.h"

namespace zv::metadata::services::packages::queryparser {

using metadata::common::queries::Operand;
using metadata::common::queries::PackageQuery;
using metadata::common::queries::VersionQuery;

// A criterion's JSON value as an operand: arrays become lists and objects
// maps of operator names. Nesting deeper than `max_depth`, or an integer
// beyond the signed 64-bit range, is refused (kInvalidArgument).
Result<Operand> OperandFromJson(const model::common::Json& value, int max_depth = 16);

// (component, field): the text before the last "." and the text after it;
// a key without "." is (`default_component`, key).
std::pair<std::string, std::string> splitKey(std::string_view key, std::string_view default_component);

// Adds one criterion to a package search. The key "description" of the
// package's own row searches its trimmed description.
Status ParsePackageCriterion(const std::string& op, const std::string& key, const Operand& value,
                             PackageQuery& query);
// Adds one criterion to a version search.
Status ParseVersionCriterion(const std::string& op, const std::string& key, const Operand& value,
                             VersionQuery& query);

}  // namespace zv::metadata::services::packages::queryparser
