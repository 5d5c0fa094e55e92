#include "platform/sql/mysql_dsn.h"

#include <gtest/gtest.h>

namespace zv::platform::sql::internal {
namespace {

TEST(MysqlDsnTest, CredentialsAddressAndParameters) {
  struct Case {
    std::string dsn;
    std::string user, password, host, socket, database, charset;
    unsigned port;
    MysqlTls tls;
  };
  const Case cases[] = {
      {"u:p@tcp(db1:3307)/meta?charset=utf8&clientFoundRows=true&parseTime=true&tls=preferred", "u", "p", "db1",
       "", "meta", "utf8", 3307, MysqlTls::kPreferred},
      {"u:p:q@r@tcp(db1)/meta", "u", "p:q@r", "db1", "", "meta", "utf8mb4", 3306, MysqlTls::kPreferred},
      {"u:a@tcp(b@tcp(db1:1)/m?tls=skip-verify", "u", "a@tcp(b", "db1", "", "m", "utf8mb4", 1,
       MysqlTls::kSkipVerify},
      {"u:@unix(/run/s)/m?tls=false", "u", "", "", "/run/s", "m", "utf8mb4", 3306, MysqlTls::kFalse},
      {"tcp([::1]:3306)/m?tls=true", "", "", "::1", "", "m", "utf8mb4", 3306, MysqlTls::kTrue},
  };
  for (const char* bad : {"u:p@db1/meta", "u:p@tcp(db1:99999)/m", "u:p@tcp(db1/m", "u:p@tcp(db1)meta",
                          "u:p@tcp(db1)/m?tls=maybe", "u:p@tcp(db1)/m?charset=utf8;drop",
                          "u:p@tcp(db1)/m?multiStatements=true"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseMysqlDsn(bad).has_value());
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto d = ParseMysqlDsn(c.dsn);
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    EXPECT_EQ(d->user, c.user);
    EXPECT_EQ(d->password, c.password);
    EXPECT_EQ(d->host, c.host);
    EXPECT_EQ(d->socket, c.socket);
    EXPECT_EQ(d->database, c.database);
    EXPECT_EQ(d->charset, c.charset);
    EXPECT_EQ(d->port, c.port);
    EXPECT_EQ(d->tls, c.tls);
  }
}

}  // namespace
}  // namespace zv::platform::sql::internal
