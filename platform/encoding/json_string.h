// JSON string literals written straight into a buffer, for hot paths that
// render JSON without building a document. Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zv::platform::encoding {

// How many U+FFFD stand for a run of invalid UTF-8.
enum class InvalidUtf8 {
  // One per invalid byte.
  kPerByte,
  // One per maximal start of a sequence that does not complete (a lone byte,
  // or a lead byte and the continuation bytes it could take), as nlohmann's
  // dump with error_handler_t::replace writes it.
  kPerSequence,
};

// Appends `s` to `out` as a JSON string literal, quotes included: '"', '\\'
// and control characters escaped ("\n", "\u001f"), invalid UTF-8 replaced by
// U+FFFD as `invalid` says, everything else (DEL and non-ASCII included) as
// it is.
void AppendJsonString(std::string& out, std::string_view s, InvalidUtf8 invalid = InvalidUtf8::kPerByte);

// The same without the surrounding quotes, for a literal built from pieces.
void AppendJsonEscaped(std::string& out, std::string_view s, InvalidUtf8 invalid = InvalidUtf8::kPerByte);

}  // namespace zv::platform::encoding
