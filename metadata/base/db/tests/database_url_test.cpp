#include "metadata/base/db/database_url.h"

#include <gtest/gtest.h>

#include <map>

#include "commons/log/testing/recording_logger.h"

namespace zv::metadata::base::db {
namespace {

using commons::log::testing::RecordingLogger;

Result<std::string> FromMap(std::string_view key) {
  static const std::map<std::string, std::string, std::less<>> kConfig = {
      {"shared.database.password", "p@ss:w'rd"}, {"shared.database.username", "zv"}, {"a.b", "X"}};
  auto it = kConfig.find(key);
  if (it == kConfig.end()) return Fail(Error("no such key"));
  return it->second;
}

TEST(DatabaseUrlTest, NativeFormFillsPlaceholders) {
  struct Case {
    const char* url;
    const char* want;
    bool warned;
  };
  const Case cases[] = {
      {"go:postgres://${shared.database.username}:${shared.database.password}@h/db?x=${a.b}&y=${a.b}",
       "postgres://zv:p@ss:w'rd@h/db?x=X&y=X", false},
      {"go:host=h password=${shared_db-pw}", "host=h password=${shared_db-pw}", false},  // not a key pattern
      {"go:host=h password=${missing.key}", "host=h password=${missing.key}", true},
      {"go:/var/data/my.db", "/var/data/my.db", false},
      {"go:${", "${", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    RecordingLogger logger;
    DatabaseUrlInputs in;
    in.url = c.url;
    in.get_config = FromMap;
    in.translate = [](const zv::Context&) -> Result<std::string> { return Fail(Error("must not translate")); };
    auto got = GetDatabaseUrl(zv::Context::Background(), logger, in);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(logger.Has("warn Error while changing placeholder ${missing.key} : no such key"), c.warned) << logger.All();
    // Values never reach a line.
    EXPECT_TRUE(logger.Matching("w'rd").empty()) << logger.All();
    EXPECT_TRUE(logger.Has("trace Converting database URL: end"));
  }
}

TEST(DatabaseUrlTest, TranslatedForm) {
  struct Case {
    const char* name;
    bool sqlite;
    Result<std::string> translated;
    std::string want;  // or the error text
    bool ok;
  };
  const Case cases[] = {
      {"sqlite always the default file", true, std::string(""), "/data/sqlite.db?_fk=yes", true},
      {"sqlite translation failure ignored", true, Fail(Error("could not identify database url")),
       "/data/sqlite.db?_fk=yes", true},
      {"postgres translated", false, std::string("host=h password=secret"), "host=h password=secret", true},
      {"postgres failure", false, Fail(Error("could not parse the jdbc url")),
       "could not derive db properties from system yaml: Type: postgresql, Url: : Could not create native database "
       "URL: could not parse the jdbc url",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingLogger logger;
    DatabaseUrlInputs in;
    in.type_name = c.sqlite ? "sqlite" : "postgresql";
    in.is_sqlite = c.sqlite;
    in.url = "jdbc:whatever";
    in.default_url = "/data/sqlite.db?_fk=yes";
    in.translate = [&](const zv::Context&) { return c.translated; };
    in.mask = [](std::string_view s) {
      std::string out(s);
      if (auto p = out.find("secret"); p != std::string::npos) out.replace(p, 6, "***");
      return out;
    };
    auto got = GetDatabaseUrl(zv::Context::Background(), logger, in);
    ASSERT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *got : got.error().Text(), c.want);
    EXPECT_TRUE(logger.Matching("secret").empty()) << logger.All();
  }
}

}  // namespace
}  // namespace zv::metadata::base::db
