#include "p2p/common/util/sanitize.h"

#include <unordered_map>

#include "platform/core/path.h"
#include "platform/encoding/utf8.h"
#include "platform/re/re.h"

namespace zv::p2p::common::sanitize {
namespace {

const std::unordered_map<char32_t, std::string_view>& Transliterations() {
  static const std::unordered_map<char32_t, std::string_view> table = {
      // upper case
      {U'À', "A"}, {U'Á', "A"}, {U'Â', "A"}, {U'Ã', "A"}, {U'Ä', "A"}, {U'Å', "AA"}, {U'Æ', "AE"},
      {U'Ç', "C"}, {U'È', "E"}, {U'É', "E"}, {U'Ê', "E"}, {U'Ë', "E"}, {U'Ì', "I"}, {U'Í', "I"},
      {U'Î', "I"}, {U'Ï', "I"}, {U'Ð', "D"}, {U'Ł', "L"}, {U'Ñ', "N"}, {U'Ò', "O"}, {U'Ó', "O"},
      {U'Ô', "O"}, {U'Õ', "O"}, {U'Ö', "OE"}, {U'Ø', "OE"}, {U'Œ', "OE"}, {U'Ù', "U"}, {U'Ú', "U"},
      {U'Û', "U"}, {U'Ü', "UE"}, {U'Ý', "Y"}, {U'Þ', "TH"}, {U'ẞ', "SS"},
      // lower case
      {U'à', "a"}, {U'á', "a"}, {U'â', "a"}, {U'ã', "a"}, {U'ä', "ae"}, {U'å', "aa"}, {U'æ', "ae"},
      {U'ç', "c"}, {U'è', "e"}, {U'é', "e"}, {U'ê', "e"}, {U'ë', "e"}, {U'ì', "i"}, {U'í', "i"},
      {U'î', "i"}, {U'ï', "i"}, {U'ð', "d"}, {U'ł', "l"}, {U'ñ', "n"}, {U'ń', "n"}, {U'ò', "o"},
      {U'ó', "o"}, {U'ô', "o"}, {U'õ', "o"}, {U'ō', "o"}, {U'ö', "oe"}, {U'ø', "oe"}, {U'œ', "oe"},
      {U'ś', "s"}, {U'ù', "u"}, {U'ú', "u"}, {U'û', "u"}, {U'ū', "u"}, {U'ü', "ue"}, {U'ý', "y"},
      {U'ÿ', "y"}, {U'ż', "z"}, {U'þ', "th"}, {U'ß', "ss"},
  };
  return table;
}

// Compiled once, when the program starts.
const RE2& Disallowed() {
  static const auto re = zv::platform::re::MustCompile(R"([^A-Za-z0-9_/\\:.])");
  return *re;
}
[[maybe_unused]] const RE2& kCompiledAtStart = Disallowed();

std::string RemoveDotDot(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '.' && i + 1 < in.size() && in[i + 1] == '.') {
      ++i;
      continue;
    }
    out += in[i];
  }
  return out;
}

std::string Transliterate(std::string_view in) {
  namespace enc = zv::platform::encoding;
  const auto& table = Transliterations();
  std::string out;
  out.reserve(in.size());
  while (!in.empty()) {
    const auto [rune, size] = enc::DecodeRune(in);
    if (rune == enc::kRuneError && size == 1) {
      out += '-';  // a stray byte is one character, replaced like any other
    } else if (auto it = table.find(rune); it != table.end()) {
      out += it->second;
    } else {
      out.append(in.substr(0, size));
    }
    in.remove_prefix(size);
  }
  return out;
}

}  // namespace

std::string Path(std::string_view file_path) {
  std::string s = zv::path::Clean(RemoveDotDot(file_path));
  s = Transliterate(s);
  RE2::GlobalReplace(&s, Disallowed(), "-");
  return s;
}

zv::Result<std::string> JoinUnder(std::string_view folder, std::string_view name) {
  std::string rel = Path(name);
  size_t skip = 0;
  while (skip < rel.size() && rel[skip] == '/') ++skip;
  rel.erase(0, skip);
  if (rel.empty() || rel == ".") {
    return zv::Fail(zv::Error("file name \"" + std::string(name) + "\" names no file", zv::ErrorKind::kInvalidArgument));
  }
  const std::string base = zv::path::Clean(folder);
  std::string joined = zv::path::Join({base, rel});
  const std::string prefix = base == "/" ? "/" : base + "/";
  if (joined.compare(0, prefix.size(), prefix) != 0 || joined.size() == prefix.size()) {
    return zv::Fail(zv::Error("file name \"" + std::string(name) + "\" leaves its folder", zv::ErrorKind::kInvalidArgument));
  }
  return joined;
}

}  // namespace zv::p2p::common::sanitize
