#include "metadata/base/db/database_url.h"

#include <algorithm>
#include <vector>

#include "platform/format/format.h"

namespace zv::metadata::base::db {
namespace {

bool KeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
}

// The placeholders of `text` in order of appearance, each once.
std::vector<std::string> Placeholders(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t pos = text.find("${"); pos != std::string_view::npos; pos = text.find("${", pos + 1)) {
    std::size_t end = pos + 2;
    while (end < text.size() && KeyChar(text[end])) ++end;
    if (end == pos + 2 || end >= text.size() || text[end] != '}') continue;
    std::string ph(text.substr(pos, end + 1 - pos));
    if (std::find(out.begin(), out.end(), ph) == out.end()) out.push_back(std::move(ph));
  }
  return out;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

struct EndLine {
  const zv::Context& ctx;
  commons::log::Logger& logger;
  ~EndLine() { logger.Tracefc(ctx, "Converting database URL: end"); }
};

}  // namespace

std::string FillPlaceholders(const zv::Context& ctx, commons::log::Logger& logger, std::string_view text,
                             const std::function<Result<std::string>(std::string_view key)>& get_config) {
  std::string out(text);
  for (const std::string& ph : Placeholders(text)) {
    std::string key = ph.substr(2, ph.size() - 3);
    auto value = get_config ? get_config(key) : Result<std::string>(Fail(Error("no configuration")));
    if (!value) {
      logger.Warningfc(ctx, "Error while changing placeholder %s : %s", ph, value.error());
      continue;
    }
    logger.Debugfc(ctx, "Changing placeholder config %s", ph);
    ReplaceAll(out, ph, *value);
  }
  return out;
}

Result<std::string> GetDatabaseUrl(const zv::Context& ctx, commons::log::Logger& logger, const DatabaseUrlInputs& in) {
  logger.Tracefc(ctx, "Converting database URL: begin");
  EndLine end{ctx, logger};
  auto mask = [&](std::string_view s) { return in.mask ? in.mask(s) : std::string("***"); };
  if (in.url.starts_with("go:")) {
    std::string native = FillPlaceholders(ctx, logger, std::string_view(in.url).substr(3), in.get_config);
    logger.Debugfc(ctx, "Native database URL is set, skipping the JDBC URL translation");
    return native;
  }
  logger.Tracefc(ctx, "Deriving database properties: begin");
  Result<std::string> derived = in.translate ? in.translate(ctx) : Result<std::string>(std::string());
  logger.Tracefc(ctx, "Deriving database properties: end");
  std::string url = derived.value_or("");
  if (!url.empty()) logger.Tracefc(ctx, "Derived database URL: %s", mask(url));
  if (in.is_sqlite) {
    // No JDBC form of SQLite is known: the default file unless given natively.
    if (url.empty()) url = in.default_url;
  } else if (!derived || url.empty()) {
    Error cause = derived ? Error("could not identify database url") : derived.error();
    Error wrapped = zv::Errorf("Could not create native database URL: %w", cause);
    return Fail(zv::Errorf("could not derive db properties from system yaml: Type: %v, Url: %v: %w", in.type_name, url,
                           wrapped));
  }
  logger.Tracefc(ctx, "Derived properties are %s", mask(url));
  return url;
}

}  // namespace zv::metadata::base::db
