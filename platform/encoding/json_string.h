// JSON string literals written straight into a buffer, for hot paths that
// render JSON without building a document. Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zv::platform::encoding {

// Appends `s` to `out` as a JSON string literal, quotes included: '"', '\\'
// and control characters escaped ("\n", "\u001f"), invalid UTF-8 replaced by
// U+FFFD per byte, everything else (DEL and non-ASCII included) as it is.
void AppendJsonString(std::string& out, std::string_view s);

// The same without the surrounding quotes, for a literal built from pieces.
void AppendJsonEscaped(std::string& out, std::string_view s);

}  // namespace zv::platform::encoding
