#include "metadata/model/dbcommon/columns.h"

#include "platform/strings/strings.h"

namespace zv::metadata::model::dbcommon {
namespace {

bool IsCapital(char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

std::string ColumnName(std::string_view field) {
  std::string out;
  out.reserve(field.size() + 4);
  for (std::size_t i = 0; i < field.size(); ++i) {
    char c = field[i];
    if (IsCapital(c)) {
      if (i > 0 && !out.empty() && !IsCapital(out.back())) out.push_back('_');
    } else if (i >= 2 && out.size() >= 2 && IsCapital(out[out.size() - 1]) && IsCapital(out[out.size() - 2])) {
      // "URLPath": the last capital of a run starts the next word.
      out.insert(out.size() - 1, 1, '_');
    }
    out.push_back(c);
  }
  return platform::strings::ToLowerAscii(out);
}

std::vector<std::string> ExtractDbColumns(std::span<const FieldInfo> fields) {
  std::vector<std::string> out;
  out.reserve(fields.size());
  for (const auto& f : fields) {
    if (f.db != "-") out.push_back(ColumnName(f.name));
  }
  return out;
}

}  // namespace zv::metadata::model::dbcommon
