// The search language of POST /api/v1/search: a query such as
//
//   packages.find({"name": {"$match": "lib*"}}).include(versions)
//       .sort({"$asc": ["name"]}).limit(20).offset(40)
//
// is an entity name and a chain of parts. `searchParser` cuts the text into
// its parts; the handler reads them into a query record.
//
// Each part is found by a pattern searched anywhere in the text (leftmost
// match, greedy ".*", "." not crossing a line break). The patterns run on
// RE2, so a match takes time linear in the text, and the arguments are cut
// out by one walk over their bytes: no input can make the parser slow or
// deep.
//
// Built once; the compiled patterns are only read, so one parser serves
// every request at the same time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace re2 {
class RE2;
}

namespace zv::metadata::rest::handlers::search {

// The limit of a query without a limit part.
inline constexpr const char* kDefaultLimit = "1000";

// The parts of one query, each argument cleaned (see cleanText); the
// optional parts are empty when absent, the limit "1000".
struct QueryParts {
  std::string component;  // the entity name as written
  std::string find;
  std::string include;
  std::string sort;
  std::string limit = kDefaultLimit;
  std::string offset;

  bool operator==(const QueryParts&) const = default;
};

class searchParser {
 public:
  searchParser();
  ~searchParser();
  searchParser(const searchParser&) = delete;
  searchParser& operator=(const searchParser&) = delete;

  // Cuts `query` into its parts. Fails with "query must have \"find\" part"
  // or "empty find query '{}'" (kInvalidArgument).
  Result<QueryParts> parseParts(std::string_view query) const;

 private:
  // The argument group of `pattern` in `text`, cleaned; nothing when the
  // pattern does not match.
  std::optional<std::string> argumentOf(const re2::RE2& pattern, std::string_view text) const;

  std::unique_ptr<re2::RE2> find_;
  std::unique_ptr<re2::RE2> include_;
  std::unique_ptr<re2::RE2> sort_;
  std::unique_ptr<re2::RE2> limit_;
  std::unique_ptr<re2::RE2> offset_;
};

std::unique_ptr<searchParser> newSearchParser();

// The first balanced group "(...)" of `captured`, without its brackets:
// double and single quotes (one flag for both) hide brackets, the depth may
// fall below 0, and without a closing bracket at depth 1 the whole text is
// the group. One pass over the bytes.
std::string_view inParentheses(std::string_view captured);

// inParentheses with "(", ")", blank, tab and line feed trimmed from both
// ends.
std::string cleanText(std::string_view captured);

// Refuses a find argument that is empty or holds only blanks and braces.
Status checkParts(const QueryParts& parts);

// A decimal integer with an optional sign; -1 for an empty argument, one
// that is no integer, or one out of range.
std::int64_t parseInt(std::string_view argument);

// The include argument split at ",", each name trimmed of double quotes and
// blanks, repeats dropped (first occurrence kept).
std::vector<std::string> includeNames(std::string_view include);

}  // namespace zv::metadata::rest::handlers::search
