#include "metadata/model/dbcommon/columns.h"

#include <gtest/gtest.h>

namespace zv::metadata::model::dbcommon {
namespace {

TEST(ColumnsTest, ColumnNameRule) {
  const struct {
    std::string_view field, column;
  } cases[] = {
      {"Pkgid", "pkgid"},       {"VcsUrl", "vcs_url"},   {"Sha256", "sha256"},
      {"FileTargetId", "file_target_id"},                {"IsLead", "is_lead"},
      {"URLPath", "url_path"},  {"ID", "id"},            {"Id", "id"},
      {"A", "a"},               {"HTTPServerURL", "http_server_url"},
      {"lowerCase", "lower_case"}, {"Md5", "md5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(ColumnName(c.field), c.column);
  }
}

TEST(ColumnsTest, OnlyExactDashTagIsNoColumn) {
  const FieldInfo fields[] = {{"Id"}, {"RespectsSemver"}, {"respectsSemverInteger", "-"},
                              {"Other", "-,omitempty"}, {"Tagged", "custom"}};
  EXPECT_EQ(ExtractDbColumns(fields),
            (std::vector<std::string>{"id", "respects_semver", "other", "tagged"}));
}

}  // namespace
}  // namespace zv::metadata::model::dbcommon
