#include "metadata/rest/handlers/search/search_parser.h"

#include <re2/re2.h>

#include <charconv>

#include "metadata/util/collections/collections.h"
#include "platform/strings/strings.h"

namespace zv::metadata::rest::handlers::search {
namespace {

constexpr const char* kTail = R"(\s*(\(.*\))[.\s](?:find|include|sort|offset|limit)?)";
constexpr const char* kTrimSet = "() \t\n";

std::unique_ptr<re2::RE2> Compile(const std::string& pattern) {
  // Latin-1: every byte is one character, so "." takes any byte but a line
  // break, whatever the encoding of the text; "\w" and "\s" are ASCII
  // classes either way.
  re2::RE2::Options o;
  o.set_encoding(re2::RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(pattern, o);
  if (!re->ok()) std::abort();  // the patterns are fixed texts: a typo is found by the first test
  return re;
}

std::unique_ptr<re2::RE2> PartPattern(const char* name) { return Compile(std::string(R"(\s*\.\s*)") + name + kTail); }

Error Invalid(std::string text) { return Error(std::move(text), ErrorKind::kInvalidArgument); }

}  // namespace

searchParser::searchParser()
    : find_(Compile(std::string(R"(([\w-]+)\s*\.\s*find)") + kTail)),
      include_(PartPattern("include")),
      sort_(PartPattern("sort")),
      limit_(PartPattern("limit")),
      offset_(PartPattern("offset")) {}

searchParser::~searchParser() = default;

std::unique_ptr<searchParser> newSearchParser() { return std::make_unique<searchParser>(); }

std::optional<std::string> searchParser::argumentOf(const re2::RE2& pattern, std::string_view text) const {
  re2::StringPiece group;
  if (!re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern, &group)) return std::nullopt;
  return cleanText(std::string_view(group.data(), group.size()));
}

Result<QueryParts> searchParser::parseParts(std::string_view query) const {
  // The blank makes the last part end in white space like the others.
  std::string text(query);
  text += ' ';
  const re2::StringPiece whole(text);
  re2::StringPiece entity, find;
  if (!re2::RE2::PartialMatch(whole, *find_, &entity, &find)) return Fail(Invalid("query must have \"find\" part"));
  QueryParts parts;
  parts.component = std::string(platform::strings::Trim(std::string_view(entity.data(), entity.size()), kTrimSet));
  parts.find = cleanText(std::string_view(find.data(), find.size()));
  parts.include = argumentOf(*include_, text).value_or("");
  parts.sort = argumentOf(*sort_, text).value_or("");
  parts.offset = argumentOf(*offset_, text).value_or("");
  parts.limit = argumentOf(*limit_, text).value_or(kDefaultLimit);
  if (auto st = checkParts(parts); !st) return Fail(st.error());
  return parts;
}

std::string_view inParentheses(std::string_view captured) {
  bool quoted = false;
  long depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < captured.size(); ++i) {
    const char c = captured[i];
    if (c == '"' || c == '\'') {
      quoted = !quoted;
    } else if (quoted) {
      continue;
    } else if (c == '(') {
      if (depth == 0) start = i;
      ++depth;
    } else if (c == ')') {
      if (depth == 1) return captured.substr(start + 1, i - start - 1);
      --depth;
    }
  }
  return captured;
}

std::string cleanText(std::string_view captured) {
  return std::string(platform::strings::Trim(inParentheses(captured), kTrimSet));
}

Status checkParts(const QueryParts& parts) {
  if (parts.find.find_first_not_of("{} ") == std::string::npos) return Fail(Invalid("empty find query '{}'"));
  return Ok();
}

std::int64_t parseInt(std::string_view argument) {
  if (!argument.empty() && argument.front() == '+') {
    argument.remove_prefix(1);
    if (!argument.empty() && argument.front() == '-') return -1;
  }
  if (argument.empty()) return -1;
  std::int64_t value = 0;
  const char* end = argument.data() + argument.size();
  auto [ptr, ec] = std::from_chars(argument.data(), end, value, 10);
  if (ec != std::errc() || ptr != end) return -1;
  return value;
}

std::vector<std::string> includeNames(std::string_view include) {
  std::vector<std::string> names;
  for (const auto& piece : platform::strings::Split(include, ',')) {
    names.emplace_back(platform::strings::Trim(piece, "\" "));
  }
  return util::collections::Distinct(std::move(names));
}

}  // namespace zv::metadata::rest::handlers::search
