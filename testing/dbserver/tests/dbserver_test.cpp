#include "testing/dbserver/dbserver.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/context/context.h"
#include "platform/sql/db.h"
#include "platform/testing/sync.h"

extern char** environ;

namespace zv::testing::dbserver {
namespace {

using platform::testing::Eventually;

// In the child this binary becomes: it starts a server, writes its pid and
// folder to the file named by ZV_DBSERVER_CHILD_OUT, and waits to be killed.
const bool kChild = [] {
  const char* out = std::getenv("ZV_DBSERVER_CHILD_OUT");
  if (out == nullptr) return false;
  auto s = Server::Get(Kind::kPostgres);
  if (!s) std::_Exit(2);
  {
    std::ofstream tmp(std::string(out) + ".tmp");
    tmp << (*s)->pid() << "\n" << (*s)->dir() << "\n";
  }
  std::filesystem::rename(std::string(out) + ".tmp", out);
  for (;;) ::pause();
}();

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(DbServerTest, ServesEachKindAndCreatesDatabases) {
  for (Kind kind : {Kind::kPostgres, Kind::kMariadb}) {
    auto s = Server::Get(kind);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    EXPECT_EQ(Server::Get(kind).value(), *s);  // one per process
    auto st = std::filesystem::status((*s)->dir());
    EXPECT_EQ(st.permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
    auto a = (*s)->CreateDatabase();
    auto b = (*s)->CreateDatabase();
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_NE(*a, *b);
    auto db = zv::platform::sql::DB::Open((*s)->Driver(), (*s)->Dsn(*a));
    ASSERT_TRUE(db.has_value());
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
    EXPECT_TRUE((*db)->Ping(ctx).has_value());
    cancel();
    EXPECT_FALSE((*s)->CreateDatabase("bad name; DROP").has_value());
  }
}

// A prepared server has its address and password before it runs: nothing
// answers there until Start, then the same data source gets in. It is apart
// from the process's shared server, and once stopped it cannot start again.
TEST(DbServerTest, PreparedServerAnswersOnlyOnceStarted) {
  for (Kind kind : {Kind::kPostgres, Kind::kMariadb}) {
    SCOPED_TRACE(kind == Kind::kPostgres ? "postgres" : "mariadb");
    auto shared = Server::Get(kind);
    ASSERT_TRUE(shared.has_value()) << shared.error().Text();
    auto prepared = Server::Prepare(kind);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().Text();
    Server& s = **prepared;
    EXPECT_FALSE(s.running());
    EXPECT_GT(s.port(), 0);
    EXPECT_NE(s.port(), (*shared)->port());
    EXPECT_NE(s.dir(), (*shared)->dir());
    EXPECT_FALSE(s.password().empty());
    auto st = std::filesystem::status(s.dir());
    EXPECT_EQ(st.permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
    const std::string dsn = s.Dsn(kind == Kind::kPostgres ? "postgres" : "");
    const int port = s.port();

    auto db = zv::platform::sql::DB::Open(s.Driver(), dsn);
    ASSERT_TRUE(db.has_value());
    (*db)->SetMaxIdleConns(0);
    {
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
      EXPECT_FALSE((*db)->Ping(ctx).has_value()) << "something answered before Start";
    }

    ASSERT_TRUE(s.Start()) << "start failed";
    EXPECT_TRUE(s.running());
    EXPECT_TRUE(s.Start());  // already running: nothing to do
    EXPECT_EQ(s.port(), port);
    EXPECT_EQ(s.Dsn(kind == Kind::kPostgres ? "postgres" : ""), dsn);
    {
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
      auto ping = (*db)->Ping(ctx);
      EXPECT_TRUE(ping.has_value()) << ping.error().Text();
    }
    (*db)->Close();

    // A database made here lives on this server only.
    auto name = s.CreateDatabase();
    ASSERT_TRUE(name.has_value()) << name.error().Text();
    auto on_shared = zv::platform::sql::DB::Open((*shared)->Driver(), (*shared)->Dsn(*name));
    ASSERT_TRUE(on_shared.has_value());
    {
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
      EXPECT_FALSE((*on_shared)->Ping(ctx).has_value()) << *name << " appeared on the shared server";
    }
    (*on_shared)->Close();
    auto shared_db = (*shared)->CreateDatabase();
    EXPECT_TRUE(shared_db.has_value()) << shared_db.error().Text();

    const std::string dir = s.dir();
    const int pid = s.pid();
    s.Stop();
    EXPECT_FALSE(Alive(pid));
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_FALSE(s.Start());
    EXPECT_FALSE(s.running());
  }
}

// Dropping a prepared server that never ran removes its folder.
// The "Cpus_allowed_list" line of process `pid`, or "" when it is gone.
std::string AllowedCpus(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Cpus_allowed_list:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 18));
  }
  return "";
}

TEST(DbServerTest, PinToMovesTheServerAndLaterConnections) {
  auto prepared = Server::Prepare(Kind::kPostgres);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().Text();
  Server& s = **prepared;
  EXPECT_FALSE(s.PinTo("0")) << "a server that does not run has nothing to pin";
  ASSERT_TRUE(s.Start());

  cpu_set_t mine;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  int first = 0;
  while (!CPU_ISSET(first, &mine)) ++first;
  const std::string one = std::to_string(first);
  ASSERT_TRUE(s.PinTo(one));
  EXPECT_EQ(AllowedCpus(s.pid()), one);
  // Its helper processes, started before, move too (where the kernel lists
  // a process's children).
  std::ifstream kids("/proc/" + std::to_string(s.pid()) + "/task/" + std::to_string(s.pid()) + "/children");
  if (kids) {
    int kid = 0, seen = 0;
    while (kids >> kid) {
      ++seen;
      std::string cpus = AllowedCpus(kid);
      if (!cpus.empty()) {
        EXPECT_EQ(cpus, one) << "helper process " << kid;
      }
    }
    EXPECT_GT(seen, 0) << "the server runs helper processes";
  }

  // A backend forked for a new connection inherits the server's cores.
  auto db = zv::platform::sql::DB::Open(s.Driver(), s.Dsn("postgres"));
  ASSERT_TRUE(db.has_value());
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  auto rows = (*db)->Query(ctx, "SELECT pg_backend_pid()");
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 1u);
  auto backend = (*rows)[0].Int(0);
  ASSERT_TRUE(backend.has_value() && backend->has_value());
  EXPECT_EQ(AllowedCpus(static_cast<int>(**backend)), one);

  for (const char* bad : {"", "1-", "-1", "3-1", "a", "1,,2", "1,", "2x", "99999"}) {
    SCOPED_TRACE(bad);
    auto st = s.PinTo(bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Kind(), ErrorKind::kInvalidArgument);
  }
  EXPECT_EQ(AllowedCpus(s.pid()), one) << "a refused list changes nothing";
}

TEST(DbServerTest, UnstartedPreparedServerLeavesNothing) {
  std::string dir;
  {
    auto prepared = Server::Prepare(Kind::kPostgres);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().Text();
    dir = (*prepared)->dir();
    EXPECT_TRUE(std::filesystem::exists(dir));
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(DbServerTest, ServerDiesWithAKilledTestAndItsFolderIsReclaimed) {
  std::string out = (std::filesystem::temp_directory_path() / ("zv-dbserver-child-" + std::to_string(::getpid()))).string();
  std::filesystem::remove(out);
  std::string env_out = "ZV_DBSERVER_CHILD_OUT=" + out;
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(env_out.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  char* argv[] = {self.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  bool written = Eventually([&] { return std::filesystem::exists(out); }, std::chrono::seconds(60));
  pid_t server = 0;
  std::string dir;
  if (written) {
    std::ifstream in(out);
    in >> server >> dir;
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  std::filesystem::remove(out);
  ASSERT_TRUE(written) << "the child never reported its server";
  ASSERT_GT(server, 0);
  EXPECT_TRUE(Eventually([&] { return !Alive(server); }, std::chrono::seconds(30))) << "server outlived its test";
  // The next server start (here, or in a test running beside) removes the
  // orphaned folder.
  Server::RemoveOrphans();
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace zv::testing::dbserver
