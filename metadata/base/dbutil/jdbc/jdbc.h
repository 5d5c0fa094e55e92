// What the translators of configured database URLs share: a URL parser that
// reads "scheme://[user@]host[:port][/path][?query]" as the platform's other
// programs read such URLs, and the begin/end trace lines of each step.
//
// Pure functions and a scope guard; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "commons/log/logger.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::metadata::base::dbutil::jdbc {

// Query parameters by name, each with its values in the order given.
using Values = std::map<std::string, std::vector<std::string>>;

struct Url {
  std::string scheme;
  std::string user_info;  // raw, before the last "@" of the authority
  std::string host;       // without the port; IPv6 brackets removed
  std::string port;       // digits, or empty
  std::string path;       // decoded
  std::string raw_query;  // after "?", as written

  // The parameters of raw_query ("+" and percent escapes decoded); pairs
  // that do not decode, or hold ";", are left out.
  Values Query() const;
};

// Parses an absolute URL. Errors read "parse \"<url>\": <reason>" with any
// password of the URL masked.
Result<Url> Parse(std::string_view raw);

// `text` escaped as a query component (blank as "+").
std::string QueryEscape(std::string_view text);

// `text` without every leading and trailing `c`.
std::string Trim(std::string_view text, char c);
// Replaces every `from` in `text` with `to`, left to right.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to);

// Parameters as "map[a:[1] b:[2 3]]", names sorted.
std::string ValuesText(const Values& values);

// Writes "<step>: begin" at trace level now and "<step>: end" when it goes.
class TraceStep {
 public:
  TraceStep(const zv::Context& ctx, commons::log::Logger& logger, std::string step);
  ~TraceStep();
  TraceStep(const TraceStep&) = delete;
  TraceStep& operator=(const TraceStep&) = delete;

 private:
  const zv::Context& ctx_;
  commons::log::Logger& logger_;
  std::string step_;
};

}  // namespace zv::metadata::base::dbutil::jdbc
