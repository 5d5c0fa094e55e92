// Tag resolution and the rules for writing a text in each scalar style.
#include <cstring>

#include "platform/yamldoc/internal.h"
#include "platform/yamldoc/node.h"

namespace zv::platform::yamldoc {

Node Node::Scalar(std::string text, std::string tag, Style style) {
  Node n;
  n.kind = Kind::kScalar;
  n.value = std::move(text);
  n.tag = std::move(tag);
  n.style = style;
  return n;
}

Node Node::Mapping() {
  Node n;
  n.kind = Kind::kMapping;
  return n;
}

Node Node::Sequence() {
  Node n;
  n.kind = Kind::kSequence;
  return n;
}

std::string KindName(Kind kind) {
  switch (kind) {
    case Kind::kDocument: return "Document";
    case Kind::kSequence: return "Sequence";
    case Kind::kMapping: return "Mapping";
    case Kind::kScalar: return "Scalar";
    case Kind::kAlias: return "Alias";
  }
  return "Unknown:" + std::to_string(static_cast<int>(kind));
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool AllOf(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

bool IsCoreInt(std::string_view s) {
  if (s.starts_with("0o")) return AllOf(s.substr(2), IsOctal);
  if (s.starts_with("0x")) return AllOf(s.substr(2), IsHex);
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return AllOf(s, IsDigit);
}

bool IsCoreFloat(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  // (\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  std::size_t i = 0;
  std::size_t int_digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t frac = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++frac;
    if (int_digits == 0 && frac == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

}  // namespace

std::string_view ResolvePlainTag(std::string_view text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return kNullTag;
  if (text == "true" || text == "True" || text == "TRUE" || text == "false" || text == "False" || text == "FALSE") {
    return kBoolTag;
  }
  if (IsCoreInt(text)) return kIntTag;
  if (IsCoreFloat(text)) return kFloatTag;
  return kStrTag;
}

namespace internal {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsBreak(char c) { return c == '\n' || c == '\r'; }
bool IsFlowIndicator(char c) { return c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }

namespace {

// Characters that YAML treats as line breaks or that no style but the
// double-quoted one can carry: C0 and C1 controls, DEL, NEL, LS, PS, BOM.
// Returns the byte length of such a character at `i`, or 0.
std::size_t SpecialAt(std::string_view s, std::size_t i, bool allow_tab, bool allow_lf) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c == '\t') return allow_tab ? 0 : 1;
  if (c == '\n') return allow_lf ? 0 : 1;
  if (c < 0x20 || c == 0x7F) return 1;
  if (c == 0xC2 && i + 1 < s.size()) {
    auto d = static_cast<unsigned char>(s[i + 1]);
    if (d >= 0x80 && d <= 0x9F) return 2;
  }
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    auto d = static_cast<unsigned char>(s[i + 2]);
    if (d == 0xA8 || d == 0xA9) return 3;
  }
  if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBB &&
      static_cast<unsigned char>(s[i + 2]) == 0xBF) {
    return 3;
  }
  return 0;
}

bool HasSpecial(std::string_view s, bool allow_tab, bool allow_lf) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (SpecialAt(s, i, allow_tab, allow_lf) != 0) return true;
  }
  return false;
}

}  // namespace

bool PlainWritable(std::string_view s, bool flow) {
  if (s.empty()) return false;
  if (IsBlank(s.front()) || IsBlank(s.back())) return false;
  if (HasSpecial(s, false, false)) return false;
  if (s.starts_with("---") || s.starts_with("...")) return false;
  char first = s[0];
  if (first == '-' || first == '?' || first == ':') {
    if (s.size() == 1 || IsBlank(s[1]) || (flow && IsFlowIndicator(s[1]))) return false;
  } else if (std::strchr(",[]{}#&*!|>'\"%@`", first) != nullptr) {
    return false;
  }
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':' && (i + 1 == s.size() || IsBlank(s[i + 1]) || (flow && IsFlowIndicator(s[i + 1])))) return false;
    if (c == '#' && i > 0 && IsBlank(s[i - 1])) return false;
    if (flow && IsFlowIndicator(c)) return false;
  }
  return true;
}

bool SingleQuotedWritable(std::string_view s) { return !HasSpecial(s, true, false); }

bool BlockWritable(std::string_view s) {
  if (s.find('\r') != std::string_view::npos) return false;
  if (HasSpecial(s, true, true)) return false;
  bool seen_content = false;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t nl = s.find('\n', start);
    std::string_view line = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty()) {
      if (line.find_first_not_of(" \t") == std::string_view::npos) return false;
      if (!seen_content && IsBlank(line.front())) return false;
      seen_content = true;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return true;
}

std::string DoubleQuoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      case '\a': out += "\\a"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\v': out += "\\v"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\x1b': out += "\\e"; ++i; continue;
      default: break;
    }
    std::size_t special = SpecialAt(s, i, true, true);
    if (special == 1) {
      auto b = static_cast<unsigned char>(c);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else if (special == 2) {
      auto d = static_cast<unsigned char>(s[i + 1]);
      if (d == 0x85) {
        out += "\\N";
      } else {
        out += "\\x";
        out += kHex[d >> 4];
        out += kHex[d & 0xF];
      }
    } else if (special == 3) {
      auto d = static_cast<unsigned char>(s[i + 2]);
      out += c == static_cast<char>(0xEF) ? "\\uFEFF" : (d == 0xA8 ? "\\L" : "\\P");
    } else {
      out += c;
      special = 1;
    }
    i += special;
  }
  out += '"';
  return out;
}

std::string SingleQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

BlockScalarText BlockScalar(std::string_view text, bool literal) {
  BlockScalarText out;
  out.header = literal ? "|" : ">";
  std::size_t trailing = 0;
  while (trailing < text.size() && text[text.size() - 1 - trailing] == '\n') ++trailing;
  std::string_view content = text.substr(0, text.size() - trailing);
  if (content.empty()) {
    // Only line breaks (or nothing): keep them all as empty lines.
    out.header += trailing == 0 ? "-" : "+";
    out.lines.assign(trailing, "");
    return out;
  }
  if (trailing == 0) out.header += "-";
  if (trailing >= 2) out.header += "+";

  std::vector<std::string_view> segments;
  for (std::size_t start = 0;;) {
    std::size_t nl = content.find('\n', start);
    segments.push_back(content.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (literal) {
    for (auto seg : segments) out.lines.emplace_back(seg);
  } else {
    // Folding joins two adjacent lines with a space, so a line break between
    // two lines that start with no blank needs an extra empty line.
    std::string_view prev;
    std::size_t run = 0;
    for (auto seg : segments) {
      if (seg.empty()) {
        ++run;
        continue;
      }
      if (prev.empty()) {
        out.lines.insert(out.lines.end(), run, "");
      } else {
        ++run;  // the break ending `prev`
        bool foldable = !IsBlank(prev.front()) && !IsBlank(seg.front());
        out.lines.insert(out.lines.end(), foldable ? run : run - 1, "");
      }
      out.lines.emplace_back(seg);
      prev = seg;
      run = 0;
    }
  }
  if (trailing >= 2) out.lines.insert(out.lines.end(), trailing - 1, "");
  return out;
}

std::string TagText(std::string_view tag) {
  constexpr std::string_view kPrefix = "tag:yaml.org,2002:";
  if (tag.starts_with(kPrefix)) return "!!" + std::string(tag.substr(kPrefix.size()));
  if (tag.starts_with("!")) return std::string(tag);
  return "!<" + std::string(tag) + ">";
}

}  // namespace internal
}  // namespace zv::platform::yamldoc
