// Private PostgreSQL and MariaDB servers for tests.
//
// Each test process gets at most one server of each kind, started at first
// use on a free port of 127.0.0.1 in a fresh 0700 folder copied from a
// template data folder made once per build folder, and stopped (folder
// removed) when the process exits. When the process runs as root the server
// runs as the account its package made. The server dies with the thread that
// started it (PR_SET_PDEATHSIG): call Get from the test's main thread.
//
// A missing server program is an error naming scripts/install-deps; tests
// fail on it, never skip. Safe to call from any thread.
//
// Prepare makes a further server, owned by the caller, whose port and
// password are fixed before it runs, for tests of clients that must reach a
// server started after them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace zv::platform::sql {
class DB;
}

namespace zv::testing::dbserver {

enum class Kind { kPostgres, kMariadb };

class Server {
 public:
  // The process's server of `kind`, started now when it is not running.
  static Result<Server*> Get(Kind kind);

  // A new server of `kind`, set up in its own folder but not running: its
  // port, user and password (so Dsn) hold already. Start runs it; dropping
  // the object stops it and removes its folder. The port is free when
  // chosen, not reserved: another program may take it before Start.
  static Result<std::unique_ptr<Server>> Prepare(Kind kind);

  // Runs a prepared server and waits until a client gets in; does nothing
  // when it runs already, fails once it was stopped. The server dies with
  // the calling thread.
  Status Start();
  bool running() const { return pid_ > 0; }

  Kind kind() const { return kind_; }
  int port() const { return port_; }
  int pid() const { return pid_; }
  // The server's own folder (removed when it stops).
  const std::string& dir() const { return dir_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }

  // The driver name of platform/sql for this server.
  std::string Driver() const;
  // A data source for database `db` in the form the driver reads.
  std::string Dsn(std::string_view db) const;

  // Creates a new, uniquely named database (on PostgreSQL a copy of
  // `template_db` when given) and returns its name.
  Result<std::string> CreateDatabase(std::string_view template_db = {});

  // A database named `name` prepared once per server by `setup` (given its
  // data source; it must close its connections before returning). Later
  // calls return at once. On PostgreSQL, pass the name to CreateDatabase to
  // get copies.
  Result<std::string> Template(std::string_view name, const std::function<Status(const std::string& dsn)>& setup);

  // Removes the folders of servers whose test process died without cleaning
  // up (its server died with it). Done at every server start.
  static void RemoveOrphans();

  // Moves the running server and its processes onto the cores of `cpus`, a
  // list such as "2-3,6"; connections made later inherit them. Benchmarks
  // use it to keep the server off the cores of the client they measure.
  Status PinTo(std::string_view cpus);

  // Stops the server and removes its folder; done at exit by itself.
  void Stop();
  ~Server();

  Server(Kind kind) : kind_(kind) {}
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

 private:
  friend struct Starter;
  Kind kind_;
  int pid_ = -1;
  int port_ = 0;
  std::string dir_;
  std::string socket_;
  std::string user_;
  std::string password_;
  std::mutex mu_;
  std::unique_ptr<platform::sql::DB> admin_;  // guarded by mu_
  std::set<std::string> templates_;          // guarded by mu_
};

}  // namespace zv::testing::dbserver
