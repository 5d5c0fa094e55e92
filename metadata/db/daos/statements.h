// The fixed statements of the data access objects, built once in their
// constructors from a table's name and column list, and the per-call update
// and delete. Every text comes from the bearer's statement builder, so it
// carries the configured dialect's placeholders.
//
// Stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "commons/log/logger.h"
#include "metadata/base/db/bearer.h"
#include "metadata/model/dbcommon/entity.h"
#include "platform/context/context.h"
#include "platform/core/result.h"
#include "platform/sql/builder/builder.h"

namespace zv::metadata::db::daos {

using base::db::DatabaseBearer;
using base::db::Dialect;
using base::db::Value;
using platform::sql::builder::ColumnMap;
using platform::sql::builder::SelectBuilder;
using platform::sql::builder::StatementBuilder;

// The builders below end the start-up when the SQL builder refuses (a
// missing table, an empty column list): the message goes to the logger's
// panic level, and Panic is thrown should the logger return.

// INSERT INTO t (c1,c2) VALUES (?,?)
std::string BuildInsertStatement(const zv::Context& ctx, const DatabaseBearer& bearer, commons::log::Logger& logger,
                                 const std::string& table, const std::vector<std::string>& columns);
// SELECT c1, c2 FROM t WHERE col = ?
std::string BuildFindColumnEq(const zv::Context& ctx, const DatabaseBearer& bearer, commons::log::Logger& logger,
                              const std::string& table, const std::string& column,
                              const std::vector<std::string>& result_columns);
// SELECT c1, c2 FROM t WHERE col LIKE ?
std::string BuildFindColumnLike(const zv::Context& ctx, const DatabaseBearer& bearer, commons::log::Logger& logger,
                                const std::string& table, const std::string& column,
                                const std::vector<std::string>& result_columns);
// SELECT c1, c2 FROM t WHERE (e1 = ? AND e2 = ? AND (x = ? OR y LIKE ?)),
// the equality columns in the given order.
std::string BuildSelectEqualsAndLikePrefix(const zv::Context& ctx, const DatabaseBearer& bearer,
                                           commons::log::Logger& logger, const std::vector<std::string>& result_columns,
                                           const std::string& table, const std::vector<std::string>& equal_columns,
                                           const std::string& or_equal_column, const std::string& like_column);
// SELECT COUNT(t.col) FROM t
std::string BuildCount(const zv::Context& ctx, const DatabaseBearer& bearer, commons::log::Logger& logger,
                       const std::string& table, const std::string& column);
// BuildFindByColumn, ending the start-up on failure.
std::string MustBuildFindByColumn(const zv::Context& ctx, const DatabaseBearer& bearer, commons::log::Logger& logger,
                                  const std::string& table, const std::string& column,
                                  const std::vector<std::string>& result_columns, const std::vector<Value>& values);

// SELECT c1, c2 FROM t WHERE col IN (?,?) with one placeholder per value for
// two values or more; WHERE col = ? for fewer. The values only choose the
// form: the text runs later with the caller's arguments.
Result<std::string> BuildFindByColumn(const DatabaseBearer& bearer, const std::string& table,
                                      const std::string& column, const std::vector<std::string>& result_columns,
                                      const std::vector<Value>& values);
// BuildFindByColumn on "id".
Result<std::string> BuildFindById(const DatabaseBearer& bearer, const std::string& table,
                                  const std::vector<std::string>& result_columns, const std::vector<std::int64_t>& ids);

// col IN (?,?), the IN form also for a single id.
platform::sql::builder::SqlizerPtr InList(const std::string& column, std::span<const std::int64_t> ids);

// UPDATE t SET a = ?, b = ? WHERE id = ?, the set items in byte order of the
// columns; the arguments are their values (an expression's own arguments in
// its place), then the id. An empty map fails with "update statements must
// have at least one Set clause".
Result<platform::sql::builder::Statement> BuildUpdateStatement(const DatabaseBearer& bearer, const std::string& table,
                                                               std::int64_t id, const ColumnMap& values);
Result<platform::sql::builder::Statement> BuildUpdateStatementWithStringId(const DatabaseBearer& bearer,
                                                                           const std::string& table,
                                                                           const std::string& id,
                                                                           const ColumnMap& values);
// The set part of an update from column values.
ColumnMap ToColumnMap(const model::dbcommon::ValueMap& values);

// DELETE FROM t WHERE col IN (?,?,?), one placeholder per id; with no ids
// DELETE FROM t WHERE (1=0).
Result<std::string> BuildDeleteStatement(const DatabaseBearer& bearer, const std::string& table,
                                         const std::string& column, const std::vector<std::int64_t>& ids);

// Every column as table.column.
std::vector<std::string> QualifiedColumns(const std::string& table, const std::vector<std::string>& columns);

// The result columns of a compound row: every link column as link.column,
// then every entity column as entity.column but "id" and the entity's join
// column.
std::vector<std::string> ManyRelationCompoundColumns(const std::string& link_table, const std::string& entity_table,
                                                     const std::string& entity_join_column,
                                                     const std::vector<std::string>& link_columns,
                                                     const std::vector<std::string>& entity_columns);
// SELECT <compound columns> FROM link JOIN entity on entity.ej = link.lj,
// open for more columns, joins and conditions.
SelectBuilder ManyRelationJoinStatement(const StatementBuilder& builder, const std::string& link_table,
                                        const std::string& entity_table, const std::string& entity_join_column,
                                        const std::string& link_join_column,
                                        const std::vector<std::string>& link_columns,
                                        const std::vector<std::string>& entity_columns);

}  // namespace zv::metadata::db::daos
