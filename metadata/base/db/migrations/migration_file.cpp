#include "metadata/base/db/migrations/migration_file.h"

#include <algorithm>
#include <set>

#include "platform/format/format.h"

namespace zv::metadata::base::db::migrations {
namespace {

constexpr std::string_view kMarker = "-- +migrate";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool OnlySpace(std::string_view s) {
  return std::all_of(s.begin(), s.end(), IsSpace);
}

// The last word before the first word that starts a trailing comment ends in ";".
bool EndsStatement(std::string_view line) {
  std::string_view last;
  for (auto w : Words(line)) {
    if (w.starts_with("--")) break;
    last = w;
  }
  return last.ends_with(';');
}

// The leading decimal digits of `s`, without leading zeros ("0" stays "").
std::string_view LeadingNumber(std::string_view s, bool& has) {
  std::size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  has = n > 0;
  std::string_view digits = s.substr(0, n);
  while (!digits.empty() && digits.front() == '0') digits.remove_prefix(1);
  return digits;
}

}  // namespace

Result<Migration> ParseMigration(std::string_view id, std::string_view text) {
  Migration m;
  m.id = std::string(id);
  if (text.size() > kMaxMigrationFileSize) {
    return Fail(Error(zv::format::Sprintf("%s: file larger than %d bytes", id, kMaxMigrationFileSize)));
  }
  enum class Section { kNone, kUp, kDown } section = Section::kNone;
  bool seen_section = false;
  bool in_bracket = false;
  std::string current;
  int line_no = 0;
  auto finish = [&] {
    if (section == Section::kUp) m.up.push_back(current);
    if (section == Section::kDown) m.down.push_back(current);
    current.clear();
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++line_no;
    if (line.ends_with('\r')) line.remove_suffix(1);

    if (line.starts_with("-- ") && !line.starts_with("-- +")) continue;  // a comment
    if (line.starts_with(kMarker) && (line.size() == kMarker.size() || IsSpace(line[kMarker.size()]))) {
      auto words = Words(line.substr(kMarker.size()));
      if (words.empty()) {
        return Fail(Error(zv::format::Sprintf("%s:%d: migration marker without a command", id, line_no)));
      }
      std::string_view cmd = words.front();
      if (cmd == "Up" || cmd == "Down") {
        if (!OnlySpace(current)) {
          return Fail(Error(zv::format::Sprintf("%s:%d: %s marker inside an unfinished statement", id, line_no, cmd)));
        }
        current.clear();
        section = cmd == "Up" ? Section::kUp : Section::kDown;
        seen_section = true;
      } else if (cmd == "StatementBegin" && section != Section::kNone) {
        in_bracket = true;
      } else if (cmd == "StatementEnd" && section != Section::kNone) {
        in_bracket = false;
        finish();
      }
      continue;  // other commands and options are not the reader's business
    }
    if (section == Section::kNone) continue;  // before the first section
    current.append(line).push_back('\n');
    if (!in_bracket && EndsStatement(line)) finish();
  }
  if (in_bracket) {
    return Fail(Error(zv::format::Sprintf("%s: statement bracket still open at the end of the file", id)));
  }
  if (!seen_section) {
    return Fail(Error(zv::format::Sprintf("%s: no Up or Down section in the file", id)));
  }
  if (!OnlySpace(current) && !current.starts_with("-- +")) {
    return Fail(Error(zv::format::Sprintf("%s: statement not ended with a semicolon at the end of the file", id)));
  }
  return m;
}

bool MigrationIdLess(std::string_view a, std::string_view b) {
  bool a_num = false, b_num = false;
  std::string_view an = LeadingNumber(a, a_num);
  std::string_view bn = LeadingNumber(b, b_num);
  if (a_num && b_num) {
    if (an.size() != bn.size()) return an.size() < bn.size();
    if (an != bn) return an < bn;
  } else if (a_num != b_num) {
    return a_num;
  }
  return a < b;
}

void SortMigrationById(std::vector<Migration>& migrations) {
  std::stable_sort(migrations.begin(), migrations.end(),
                   [](const Migration& x, const Migration& y) { return MigrationIdLess(x.id, y.id); });
}

void SortMigrationById(std::vector<std::string>& ids) { std::stable_sort(ids.begin(), ids.end(), MigrationIdLess); }

Result<std::vector<Migration>> GetMigrationSource(const AssetsBearer& assets, model::DatabaseType type) {
  std::string dir = zv::format::Sprintf("db/migration/%s/", model::ToMigrationPath(type));
  auto names = assets.FindAll(dir);
  if (!names) return Fail(names.error());
  std::vector<std::string> files;
  for (auto& n : *names) {
    if (!n.empty() && n.find('/') == std::string::npos) files.push_back(std::move(n));  // directly in the folder
  }
  std::sort(files.begin(), files.end());
  std::vector<Migration> out;
  out.reserve(files.size());
  for (const auto& name : files) {
    auto text = assets.ReadString(dir + name);
    if (!text) return Fail(text.error());
    auto m = ParseMigration(name, *text);
    if (!m) return Fail(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

Status validateNoUnknownMigrations(const std::vector<Migration>& known, const std::vector<std::string>& recorded) {
  std::set<std::string_view> ids;
  for (const auto& m : known) ids.insert(m.id);
  for (const auto& r : recorded) {
    if (!ids.contains(r)) return Fail(Error("unknown migration in database"));
  }
  return Ok();
}

std::vector<Migration> combineMissingMigrations(const std::vector<std::string>& recorded,
                                                const std::vector<Migration>& known) {
  if (recorded.empty()) return known;
  const std::string& last = recorded.back();
  std::set<std::string_view> done(recorded.begin(), recorded.end());
  std::vector<Migration> plan;
  // Gaps before the latest recorded migration first, then what follows it.
  for (const auto& m : known) {
    if (!done.contains(m.id) && MigrationIdLess(m.id, last)) plan.push_back(m);
  }
  auto it = std::find_if(known.begin(), known.end(), [&](const Migration& m) { return m.id == last; });
  if (it != known.end()) plan.insert(plan.end(), std::next(it), known.end());
  return plan;
}

}  // namespace zv::metadata::base::db::migrations
