#include "event/features/handlers/webhook/body.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "event/features/handlers/webhook/payload_json.h"
#include "event/features/handlers/webhook/plain_payload.h"
#include "platform/encoding/json_dump.h"
#include "platform/format/format.h"

namespace zv::event::features::handlers::webhook {

namespace {

constexpr std::size_t kMaxPayloadDepth = 10'000;

// The deepest nesting of arrays and objects in `text`, counted outside
// strings; stops counting once past `limit`, so a deep payload is refused
// before any parse.
std::size_t NestingDepth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  return deepest;
}

// The bytes that start what AppendEscapedForHtml rewrites.
constexpr std::array<bool, 256> HtmlSpecialBytes() {
  std::array<bool, 256> t{};
  for (unsigned char c : {'<', '>', '&', '\xE2'}) t[c] = true;
  return t;
}
constexpr std::array<bool, 256> kHtmlSpecial = HtmlSpecialBytes();

// <, >, & and the two line separators as \u escapes, so that the body is
// safe inside HTML. They can only occur inside strings of the writer's text.
// Appends `text` so escaped to `out`, copying the runs between them whole.
void AppendEscapedForHtml(std::string& out, std::string_view text) {
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t at = from;
    while (at < text.size() && !kHtmlSpecial[static_cast<unsigned char>(text[at])]) ++at;
    if (at == text.size()) break;
    out.append(text.substr(from, at - from));
    const char c = text[at];
    from = at + 1;
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (at + 2 < text.size() && text[at + 1] == '\x80' && (text[at + 2] == '\xA8' || text[at + 2] == '\xA9')) {
      out += text[at + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      from = at + 3;
    } else out.push_back(c);
  }
  out.append(text.substr(from));
}

// Escapes for HTML, in place, what `text` holds from `from` on.
void EscapeForHtmlFrom(std::string& text, std::size_t from) {
  std::size_t at = from;
  while (at < text.size() && !kHtmlSpecial[static_cast<unsigned char>(text[at])]) ++at;
  if (at == text.size()) return;
  const std::string rest = text.substr(at);
  text.resize(at);
  AppendEscapedForHtml(text, rest);
}

// True when `s` is written as a JSON string by quoting it alone.
bool PlainAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const unsigned char c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
  });
}

// `s` as a JSON string, safe inside HTML.
void AppendEnvelopeString(std::string& out, const std::string& s) {
  if (PlainAscii(s)) {
    out.push_back('"');
    AppendEscapedForHtml(out, s);
    out.push_back('"');
    return;
  }
  AppendEscapedForHtml(out, platform::encoding::DumpJson(nlohmann::json(s)));
}

}  // namespace

Result<std::string> BuildBody(const std::string& domain, const std::string& event_type, const std::string& payload,
                              const std::string& base_url) {
  // The envelope is written here in its fixed order around "data".
  std::string body;
  body.reserve(payload.size() + domain.size() + event_type.size() + base_url.size() + 80);
  body += "{\"domain\":";
  AppendEnvelopeString(body, domain);
  body += ",\"event_type\":";
  AppendEnvelopeString(body, event_type);
  body += ",\"data\":";
  const std::size_t data_at = body.size();
  // The plain path writes into the body itself and nests no deeper than its
  // own small limit.
  if (bool html_special = false; AppendPlainPayload(body, payload, html_special)) {
    if (html_special) EscapeForHtmlFrom(body, data_at);
  } else {
    if (NestingDepth(payload, kMaxPayloadDepth) > kMaxPayloadDepth) {
      return Fail(Error(zv::format::Sprintf("json: exceeded max depth of %d", kMaxPayloadDepth),
                        ErrorKind::kInvalidArgument));
    }
    auto data = PayloadText(payload);
    if (!data) return Fail(data.error());
    AppendEscapedForHtml(body, *data);
  }
  if (!base_url.empty()) {
    body += ",\"zvp_origin\":";
    AppendEnvelopeString(body, base_url);
  }
  body += '}';
  return body;
}

}  // namespace zv::event::features::handlers::webhook
