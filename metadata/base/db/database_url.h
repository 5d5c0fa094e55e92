// The connection string the driver gets from the configured URL: a native
// string behind "go:" with "${key}" placeholders filled from the system
// configuration, or the JDBC URL translated for the database type.
//
// Stateless; safe from any thread. Lines that show a URL show it masked.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "commons/log/logger.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::metadata::base::db {

struct DatabaseUrlInputs {
  std::string type_name;       // the configuration's name of the type, for messages
  bool is_sqlite = false;
  std::string url;             // as configured
  std::string default_url;     // the SQLite file in the data folder
  // Reads a configuration key (decrypting encrypted values).
  std::function<Result<std::string>(std::string_view key)> get_config;
  // Translates the JDBC URL with the user and password put in.
  std::function<Result<std::string>(const zv::Context&)> translate;
  // The masked form of a native string for log lines.
  std::function<std::string(std::string_view)> mask;
};

// Every "${key}" (key of letters, digits and dots) replaced by the value of
// the key, each distinct placeholder once in order of appearance; a key that
// cannot be read stays as written, with a warning.
std::string FillPlaceholders(const zv::Context& ctx, commons::log::Logger& logger, std::string_view text,
                             const std::function<Result<std::string>(std::string_view key)>& get_config);

// The native connection string, or the error that ends the start-up.
Result<std::string> GetDatabaseUrl(const zv::Context& ctx, commons::log::Logger& logger, const DatabaseUrlInputs& in);

}  // namespace zv::metadata::base::db
