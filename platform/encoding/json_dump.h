// The JSON text of a document whatever bytes its strings hold: nlohmann's
// dump with invalid UTF-8 replaced by U+FFFD, where its default throws.
// Every answer, file or log line that carries outside text is written so.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace zv::platform::encoding {

// Compact by default; `indent` >= 0 writes one member per line.
template <class Json>
std::string DumpJson(const Json& value, int indent = -1, char indent_char = ' ') {
  return value.dump(indent, indent_char, false, Json::error_handler_t::replace);
}

}  // namespace zv::platform::encoding
