#include "accessclient/models/json_codec.h"

#include <fmt/format.h>

namespace zv::accessclient::models::json_internal {

std::string JsonKind(const ordered_json& j) {
  switch (j.type()) {
    case ordered_json::value_t::string:
      return "string";
    case ordered_json::value_t::boolean:
      return "bool";
    case ordered_json::value_t::array:
      return "array";
    case ordered_json::value_t::object:
      return "object";
    case ordered_json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

void TypeMismatch(DecodeState& st, std::string_view value, std::string_view type) {
  if (st.first_error) return;
  std::string text;
  if (st.path.empty()) {
    text = fmt::format("json: cannot unmarshal {} into Go value of type {}", value, type);
  } else {
    text = fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", value, st.struct_name,
                       st.path, type);
  }
  st.first_error = Error(std::move(text), ErrorKind::kInvalidArgument);
}

Result<ordered_json> ParseText(std::string_view text) {
  try {
    return ordered_json::parse(text.begin(), text.end());
  } catch (const ordered_json::parse_error& e) {
    // e.byte counts from 1 and points past the end when the input ran out.
    if (e.byte == 0 || e.byte > text.size()) {
      return Fail(Error("unexpected end of JSON input", ErrorKind::kInvalidArgument));
    }
    const size_t at = e.byte - 1;
    const auto c = static_cast<unsigned char>(text[at]);
    const std::string shown = c >= 0x20 && c < 0x7f ? fmt::format("'{}'", static_cast<char>(c))
                                                    : fmt::format("'\\x{:02x}'", c);
    return Fail(Error(fmt::format("invalid character {} at offset {} of JSON input", shown, at),
                      ErrorKind::kInvalidArgument));
  } catch (const ordered_json::exception& e) {
    // A number beyond the range of a double.
    std::string_view what = e.what();
    if (const auto end = what.find("] "); !what.empty() && what.front() == '[' && end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
    return Fail(Error(fmt::format("invalid JSON input: {}", what), ErrorKind::kInvalidArgument));
  }
}

}  // namespace zv::accessclient::models::json_internal
