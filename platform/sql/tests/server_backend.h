// Backends of the conformance suite on the private test servers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "platform/sql/tests/conformance.h"
#include "platform/testing/sync.h"
#include "testing/dbserver/dbserver.h"

namespace zv::platform::sql::testing {

// The process's server of `kind`; a failure to start ends the process with
// the reason, since every test here needs it.
inline zv::testing::dbserver::Server& ServerOf(zv::testing::dbserver::Kind kind) {
  auto s = zv::testing::dbserver::Server::Get(kind);
  if (!s) {
    ADD_FAILURE() << s.error().Text();
    std::fprintf(stderr, "%s\n", s.error().Text().c_str());
    std::exit(1);
  }
  return **s;
}

inline std::string FreshDsn(zv::testing::dbserver::Server& s) {
  auto name = s.CreateDatabase();
  if (!name) {
    ADD_FAILURE() << name.error().Text();
    return "";
  }
  return s.Dsn(*name);
}

// Kills the pool's only connection on the server with `kill_sql` (run on a
// separate pool) and checks that the next call gets a new one.
// Run plainly and within a connection hold: either way the next call gets a
// live connection.
inline void CheckKilledBackendIsReplaced(const std::string& id_query, const std::string& kill_sql,
                                         const std::string& alive_query) {
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "pooled");
    auto db = OpenFresh();
    ASSERT_NE(db, nullptr);
    db->SetMaxOpenConns(1);
    auto admin = OpenFresh();
    ASSERT_NE(admin, nullptr);
    TimedContext t;
    std::optional<ConnectionHold> hold;
    if (held) hold.emplace(t.ctx);
    const Context& ctx = held ? hold->context() : t.ctx;
    auto id = db->Query(ctx, id_query);
    ASSERT_TRUE(id.has_value()) << id.error().Text();
    std::int64_t victim = (*id)[0].Int(0).value().value();
    ASSERT_TRUE(admin->Exec(t.ctx, kill_sql, {Value(victim)}).has_value());
    // The kill lands asynchronously; wait until the server lists it gone.
    std::string failed;
    const bool gone = platform::testing::Eventually(
        [&] {
          auto r = admin->Query(t.ctx, alive_query, {Value(victim)});
          if (!r) failed = r.error().Text();
          return !r || (*r)[0].Int(0).value() == 0;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(20));
    ASSERT_EQ(failed, "");
    ASSERT_TRUE(gone) << "the killed session is still listed";
    auto again = db->Query(ctx, id_query);
    ASSERT_TRUE(again.has_value()) << again.error().Text();
    EXPECT_NE((*again)[0].Int(0).value().value(), victim);
    EXPECT_EQ(db->Stats().open, 1);
  }
}

}  // namespace zv::platform::sql::testing
