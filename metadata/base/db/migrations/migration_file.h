// Schema migration files: the reader of their text, their order, and the
// set shipped for a database type in the "db" box.
//
// A file holds comment lines ("-- " but not "-- +"), marker lines
// ("-- +migrate <Command> [options]": Up, Down, StatementBegin, StatementEnd)
// and statement lines. A statement ends with a line whose last word before
// any "--" word ends in ";", or with StatementEnd inside a bracket.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "metadata/base/assets.h"
#include "metadata/model/database_type.h"
#include "platform/core/result.h"

namespace zv::metadata::base::db::migrations {

// One migration: its id (the file name) and its statements, each the text
// of its lines with a newline after every line.
struct Migration {
  std::string id;
  std::vector<std::string> up;
  std::vector<std::string> down;  // read, never run
};

// Largest migration file the reader takes; the shipped ones are a few KB.
inline constexpr std::size_t kMaxMigrationFileSize = 1 << 20;

// The statements of `text`; `id` names the file in every error. Fails for a
// marker without command, Up or Down in the middle of a statement, a
// bracket left open, no section at all, or an unfinished statement at the
// end.
Result<Migration> ParseMigration(std::string_view id, std::string_view text);

// The order of migration ids: when both begin with a decimal number and the
// numbers differ, the smaller first; an id with a number before one
// without; otherwise byte order.
bool MigrationIdLess(std::string_view a, std::string_view b);

// Sorts by MigrationIdLess, as a list of migrations or of ids.
void SortMigrationById(std::vector<Migration>& migrations);
void SortMigrationById(std::vector<std::string>& ids);

// The migrations shipped for `type`: every file directly under
// "db/migration/<folder>/" of the box, in byte order of their names, read
// and parsed. The first read or parse error is returned.
Result<std::vector<Migration>> GetMigrationSource(const AssetsBearer& assets, model::DatabaseType type);

// The plan: every known migration that is not recorded, in known order.
// Fails with "unknown migration in database" when a recorded id is not known.
Status validateNoUnknownMigrations(const std::vector<Migration>& known, const std::vector<std::string>& recorded);
// `recorded` sorted by MigrationIdLess; every recorded id known.
std::vector<Migration> combineMissingMigrations(const std::vector<std::string>& recorded,
                                                const std::vector<Migration>& known);

}  // namespace zv::metadata::base::db::migrations
