#include "testing/dbserver/dbserver.h"

#include <fcntl.h>
#include <sched.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/context/context.h"
#include "platform/sql/db.h"
#include "platform/testing/sync.h"

#ifndef ZV_DBSERVER_TEMPLATE_ROOT
#define ZV_DBSERVER_TEMPLATE_ROOT "/tmp/zv-dbserver-templates"
#endif

namespace zv::testing::dbserver {
namespace fs = std::filesystem;
namespace sql = zv::platform::sql;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kInstallHint = "run scripts/install-deps";

struct Account {
  bool switch_user = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

Result<Account> AccountFor(Kind kind) {
  Account a;
  if (::geteuid() != 0) return a;
  const char* name = kind == Kind::kPostgres ? "postgres" : "mysql";
  struct passwd* pw = ::getpwnam(name);
  if (pw == nullptr) {
    return Fail(Error(fmt::format("dbserver: account \"{}\" missing ({})", name, kInstallHint)));
  }
  a.switch_user = true;
  a.uid = pw->pw_uid;
  a.gid = pw->pw_gid;
  return a;
}

Result<std::string> PostgresBin() {
  std::vector<std::pair<int, std::string>> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    auto bin = e.path() / "bin";
    if (fs::exists(bin / "postgres") && fs::exists(bin / "initdb")) {
      found.emplace_back(std::atoi(e.path().filename().c_str()), bin.string());
    }
  }
  if (found.empty()) {
    return Fail(Error(fmt::format("dbserver: PostgreSQL server not found under /usr/lib/postgresql ({})", kInstallHint)));
  }
  std::sort(found.begin(), found.end());
  return found.back().second;
}

Result<std::string> Program(std::initializer_list<const char*> candidates, std::string_view what) {
  for (const char* c : candidates) {
    if (::access(c, X_OK) == 0) return std::string(c);
  }
  return Fail(Error(fmt::format("dbserver: {} not found ({})", what, kInstallHint)));
}

std::string RandomHex(std::size_t n) {
  std::random_device rd;
  std::string out;
  while (out.size() < n) out += fmt::format("{:08x}", rd());
  out.resize(n);
  return out;
}

std::string Tail(const std::string& path, std::size_t n = 2000) {
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return all.size() > n ? all.substr(all.size() - n) : all;
}

Status Chown(const std::string& path, const Account& a) {
  if (!a.switch_user) return Ok();
  if (::chown(path.c_str(), a.uid, a.gid) != 0) return Fail(SystemError("chown", path, errno));
  return Ok();
}

// Starts argv as `account` with output to `log`; the child dies with this
// thread by `deathsig`. Returns the child's pid.
Result<pid_t> Spawn(const std::vector<std::string>& argv, const Account& account, const std::string& log, int deathsig) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SystemError("open", log, errno));
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(fd);
    ::close(devnull);
    return Fail(SystemError("fork", argv[0], e));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on. The user is switched
    // before the death signal is set: a change of credentials clears it.
    ::dup2(devnull, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    if (account.switch_user) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(account.gid) != 0 || ::setuid(account.uid) != 0) ::_exit(125);
    }
    ::prctl(PR_SET_PDEATHSIG, deathsig);
    if (::getppid() != parent) ::_exit(126);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(fd);
  ::close(devnull);
  return pid;
}

// Waits for `pid` up to `limit`; its exit status, or nullopt while it runs.
std::optional<int> WaitExit(pid_t pid, Clock::duration limit) {
  std::optional<int> ended;
  platform::testing::Eventually(
      [&] {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
          ended = status;
        } else if (r < 0 && errno != EINTR) {
          ended = -1;
        }
        return ended.has_value();
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(limit), std::chrono::milliseconds(20));
  return ended;
}

Status RunToEnd(const std::vector<std::string>& argv, const Account& account, const std::string& log) {
  auto pid = Spawn(argv, account, log, SIGKILL);
  if (!pid) return Fail(pid.error());
  auto st = WaitExit(*pid, std::chrono::minutes(5));
  if (!st) {
    ::kill(*pid, SIGKILL);
    WaitExit(*pid, std::chrono::seconds(10));
    return Fail(Error(fmt::format("dbserver: {} did not finish: {}", argv[0], Tail(log))));
  }
  if (!WIFEXITED(*st) || WEXITSTATUS(*st) != 0) {
    return Fail(Error(fmt::format("dbserver: {} failed (status {}): {}", argv[0], *st, Tail(log))));
  }
  return Ok();
}

Result<std::string> MakeTempDir(const Account& a) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = fmt::format("{}/zv-db-XXXXXX", base != nullptr && *base != '\0' ? base : "/tmp");
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(SystemError("mkdtemp", tmpl, errno));
  ::chmod(tmpl.c_str(), 0700);
  if (auto st = Chown(tmpl, a); !st) return Fail(st.error());
  return tmpl;
}

int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(s);
  return port;
}

// Serialises template creation between the test processes of one build folder.
class FileLock {
 public:
  explicit FileLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

struct TemplateInfo {
  std::string data;      // the template data folder
  std::string password;  // PostgreSQL superuser password baked into it
};

// The template data folder of `kind`, made on first use in the build folder.
Result<TemplateInfo> EnsureTemplate(Kind kind, const Account& account) {
  std::string root = ZV_DBSERVER_TEMPLATE_ROOT;
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return Fail(Error(fmt::format("dbserver: create {}: {}", root, ec.message())));
  std::string name = kind == Kind::kPostgres ? "postgres" : "mariadb";
  FileLock lock(root + "/" + name + ".lock");
  if (!lock.ok()) return Fail(SystemError("open", root + "/" + name + ".lock", errno));
  TemplateInfo info{root + "/" + name, ""};
  std::string pwfile = root + "/" + name + ".password";
  if (fs::exists(info.data + "/.zv-ready")) {
    std::ifstream in(pwfile);
    std::getline(in, info.password);
    return info;
  }
  fs::remove_all(info.data, ec);
  // Made in a temporary folder the server account can reach, then moved.
  auto tmp = MakeTempDir(account);
  if (!tmp) return Fail(tmp.error());
  std::string data = *tmp + "/data";
  std::string log = *tmp + "/init.log";
  Status made;
  if (kind == Kind::kPostgres) {
    auto bin = PostgresBin();
    if (!bin) return Fail(bin.error());
    info.password = RandomHex(24);
    std::string pw = *tmp + "/pw";
    {
      std::ofstream out(pw);
      out << info.password << "\n";
    }
    (void)Chown(pw, account);
    made = RunToEnd({*bin + "/initdb", "-D", data, "-U", "zv", "--pwfile=" + pw, "--auth=scram-sha-256", "--no-sync",
                     "-E", "UTF8", "--locale=C.UTF-8"},
                    account, log);
  } else {
    auto bin = Program({"/usr/bin/mariadb-install-db", "/usr/bin/mysql_install_db"}, "mariadb-install-db");
    if (!bin) return Fail(bin.error());
    if (::mkdir(data.c_str(), 0700) != 0) return Fail(SystemError("mkdir", data, errno));
    (void)Chown(data, account);
    made = RunToEnd({*bin, "--no-defaults", "--datadir=" + data, "--skip-test-db", "--skip-name-resolve",
                     "--auth-root-authentication-method=normal", "--innodb-log-file-size=8M"},
                    account, log);
  }
  if (!made) {
    fs::remove_all(*tmp, ec);
    return Fail(made.error());
  }
  auto cp = RunToEnd({"/bin/cp", "-a", data, info.data}, Account{}, *tmp + "/cp.log");
  if (!cp) return Fail(cp.error());
  {
    std::ofstream out(pwfile);
    out << info.password << "\n";
  }
  ::chmod(pwfile.c_str(), 0600);
  std::ofstream(info.data + "/.zv-ready") << "ok\n";
  fs::remove_all(*tmp, ec);
  return info;
}

bool IsIdentifier(std::string_view s) {
  return !s.empty() && s.size() <= 63 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

}  // namespace

// Each server folder names its owner process.
void Server::RemoveOrphans() {
  const char* base = std::getenv("TMPDIR");
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(base != nullptr && *base != '\0' ? base : "/tmp", ec)) {
    if (!e.path().filename().string().starts_with("zv-db-")) continue;
    std::ifstream in(e.path() / "owner");
    long pid = 0;
    if (!(in >> pid) || pid <= 0) continue;  // being set up, or not ours
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) fs::remove_all(e.path(), ec);
  }
}

struct Starter {
  // A fresh folder with a copy of the template, a port, user and password.
  static Status Prepare(Server& s) {
    Server::RemoveOrphans();
    auto account = AccountFor(s.kind_);
    if (!account) return Fail(account.error());
    auto tmpl = EnsureTemplate(s.kind_, *account);
    if (!tmpl) return Fail(tmpl.error());
    auto dir = MakeTempDir(*account);
    if (!dir) return Fail(dir.error());
    s.dir_ = *dir;
    std::ofstream(s.dir_ + "/owner") << ::getpid() << "\n";
    std::string data = s.dir_ + "/data";
    if (auto cp = RunToEnd({"/bin/cp", "-a", tmpl->data, data}, Account{}, s.dir_ + "/cp.log"); !cp) return cp;
    ::chmod(data.c_str(), 0700);
    s.port_ = FreePort();
    s.user_ = "zv";
    if (s.kind_ == Kind::kPostgres) {
      s.password_ = tmpl->password;
    } else {
      s.socket_ = data + "/s";
      s.password_ = RandomHex(24);
      // Its own folder for temporary tables: in the shared /tmp, another
      // server's clean-up could take this one's files.
      std::string tmp = s.dir_ + "/tmp";
      if (::mkdir(tmp.c_str(), 0700) != 0) return Fail(SystemError("mkdir", tmp, errno));
      (void)Chown(tmp, *account);
    }
    return Ok();
  }

  // Runs the server of a prepared folder and waits until a client gets in.
  static Status Launch(Server& s) {
    auto account = AccountFor(s.kind_);
    if (!account) return Fail(account.error());
    std::string data = s.dir_ + "/data";
    std::string log = s.dir_ + "/server.log";
    std::vector<std::string> argv;
    int deathsig = SIGKILL;
    if (s.kind_ == Kind::kPostgres) {
      auto bin = PostgresBin();
      if (!bin) return Fail(bin.error());
      argv = {*bin + "/postgres", "-D", data, "-p", std::to_string(s.port_), "-c", "listen_addresses=127.0.0.1",
              "-c", "unix_socket_directories=" + data, "-c", "fsync=off", "-c", "max_connections=300",
              "-c", "shared_buffers=16MB", "-c", "synchronous_commit=off", "-c", "full_page_writes=off"};
      deathsig = SIGQUIT;
    } else {
      auto bin = Program({"/usr/sbin/mariadbd", "/usr/sbin/mysqld"}, "mariadbd");
      if (!bin) return Fail(bin.error());
      argv = {*bin, "--no-defaults", "--datadir=" + data, "--port=" + std::to_string(s.port_),
              "--bind-address=127.0.0.1", "--socket=" + s.socket_, "--skip-name-resolve", "--skip-log-bin",
              "--innodb-log-file-size=8M", "--max-connections=300", "--innodb-buffer-pool-size=32M",
              "--innodb-flush-log-at-trx-commit=0", "--skip-innodb-doublewrite", "--pid-file=" + data + "/pid",
              "--tmpdir=" + s.dir_ + "/tmp", "--log-error=" + log};
    }
    auto pid = Spawn(argv, *account, log, deathsig);
    if (!pid) return Fail(pid.error());
    s.pid_ = *pid;
    return WaitReady(s, log);
  }

  // A few tries, each on a new folder and port: another process may take
  // the port between its choice and the server's bind.
  static Status Start(Server& s) {
    Error last("dbserver: not started");
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (auto st = Prepare(s); !st) return st;
      auto ready = Launch(s);
      if (ready) return Ok();
      last = ready.error();
      s.Stop();
    }
    return Fail(last);
  }

  static std::string AdminDsn(const Server& s) {
    if (s.kind_ == Kind::kPostgres) {
      return fmt::format("host=127.0.0.1 port={} user={} password='{}' dbname=postgres sslmode=disable connect_timeout=5",
                         s.port_, s.user_, s.password_);
    }
    return fmt::format("root:@unix({})/", s.socket_);
  }

  // Polls every 50 ms for up to 30 s until a client gets in.
  static Status WaitReady(Server& s, const std::string& log) {
    auto db = sql::DB::Open(s.Driver(), AdminDsn(s));
    if (!db) return Fail(db.error());
    (*db)->SetMaxIdleConns(0);
    std::optional<int> exited;
    std::string not_ready;
    const bool up = platform::testing::Eventually(
        [&] {
          int status = 0;
          if (::waitpid(s.pid_, &status, WNOHANG) == s.pid_) {
            exited = status;
            return true;
          }
          auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(2));
          auto ping = (*db)->Ping(ctx);
          cancel();
          if (!ping) not_ready = ping.error().Text();
          return static_cast<bool>(ping);
        },
        std::chrono::seconds(30), std::chrono::milliseconds(50));
    if (exited) {
      s.pid_ = -1;
      return Fail(Error(fmt::format("dbserver: server exited at start (status {}): {}", *exited, Tail(log))));
    }
    if (!up) return Fail(Error(fmt::format("dbserver: server not ready after 30 s ({}): {}", not_ready, Tail(log))));
    if (s.kind_ == Kind::kMariadb) {
      auto ctx = Context::Background();
      for (const auto& q : {fmt::format("CREATE USER '{}'@'%' IDENTIFIED BY '{}'", s.user_, s.password_),
                            fmt::format("GRANT ALL ON *.* TO '{}'@'%' WITH GRANT OPTION", s.user_)}) {
        if (auto r = (*db)->Exec(ctx, q); !r) return Fail(r.error());
      }
    }
    return Ok();
  }
};

namespace {

struct Registry {
  std::mutex mu;
  std::map<Kind, std::unique_ptr<Server>> servers;  // guarded by mu
};

// Database names are unique in the process, whichever server holds them.
std::atomic<int> next_db{0};

Registry& TheRegistry() {
  static Registry r;  // once per process: the servers stop at exit
  return r;
}

}  // namespace

Result<Server*> Server::Get(Kind kind) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  auto& slot = r.servers[kind];
  if (!slot) {
    auto s = std::make_unique<Server>(kind);
    if (auto st = Starter::Start(*s); !st) return Fail(st.error());
    slot = std::move(s);
  }
  return slot.get();
}

Result<std::unique_ptr<Server>> Server::Prepare(Kind kind) {
  auto s = std::make_unique<Server>(kind);
  if (auto st = Starter::Prepare(*s); !st) return Fail(st.error());
  return s;
}

Status Server::Start() {
  if (pid_ > 0) return Ok();
  if (dir_.empty()) return Fail(Error("dbserver: server stopped; prepare a new one", ErrorKind::kClosed));
  if (auto st = Starter::Launch(*this); !st) {
    Stop();
    return st;
  }
  return Ok();
}

std::string Server::Driver() const { return kind_ == Kind::kPostgres ? "postgres" : "mysql"; }

std::string Server::Dsn(std::string_view db) const {
  if (kind_ == Kind::kPostgres) {
    return fmt::format("host=127.0.0.1 port={} user={} password='{}' dbname={} sslmode=disable", port_, user_, password_, db);
  }
  return fmt::format("{}:{}@tcp(127.0.0.1:{})/{}", user_, password_, port_, db);
}

Result<std::string> Server::CreateDatabase(std::string_view template_db) {
  if (!template_db.empty() && (!IsIdentifier(template_db) || kind_ != Kind::kPostgres)) {
    return Fail(Error(fmt::format("dbserver: bad template \"{}\"", template_db), ErrorKind::kInvalidArgument));
  }
  std::string name = fmt::format("zvdb_{}", next_db++);
  sql::DB* admin = nullptr;
  {
    std::lock_guard lock(mu_);
    auto& slot = admin_;
    if (!slot) {
      auto db = sql::DB::Open(Driver(), Dsn(kind_ == Kind::kPostgres ? "postgres" : ""));
      if (!db) return Fail(db.error());
      slot = std::move(*db);
      slot->SetMaxIdleConns(1);
    }
    admin = slot.get();
  }
  std::string q = !template_db.empty()     ? fmt::format("CREATE DATABASE {} TEMPLATE {}", name, template_db)
                  : kind_ == Kind::kMariadb ? fmt::format("CREATE DATABASE {} CHARACTER SET utf8mb4", name)
                                            : fmt::format("CREATE DATABASE {}", name);
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
  auto res = admin->Exec(ctx, q);
  cancel();
  if (!res) return Fail(res.error());
  return name;
}

Result<std::string> Server::Template(std::string_view name, const std::function<Status(const std::string& dsn)>& setup) {
  if (!IsIdentifier(name) || kind_ != Kind::kPostgres) {
    return Fail(Error(fmt::format("dbserver: bad template \"{}\" (templates are a PostgreSQL feature)", name),
                      ErrorKind::kInvalidArgument));
  }
  {
    std::lock_guard lock(mu_);
    if (templates_.count(std::string(name)) != 0) return std::string(name);
  }
  auto db = CreateDatabase();
  if (!db) return Fail(db.error());
  // Renamed into place only once set up, so a failed setup leaves no template.
  if (auto st = setup(Dsn(*db)); !st) return Fail(st.error());
  auto ctx = Context::Background();
  sql::DB* admin = nullptr;
  {
    std::lock_guard lock(mu_);
    admin = admin_.get();
  }
  if (auto res = admin->Exec(ctx, fmt::format("ALTER DATABASE {} RENAME TO {}", *db, name)); !res) {
    return Fail(res.error());
  }
  std::lock_guard lock(mu_);
  templates_.insert(std::string(name));
  return std::string(name);
}

namespace {

// The cores of a list such as "0-3,6"; nullopt when it is not one.
std::optional<cpu_set_t> ParseCpuList(std::string_view list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (list.empty()) return std::nullopt;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (comma != std::string_view::npos && list.empty()) return std::nullopt;
    auto dash = item.find('-');
    std::string_view a = item.substr(0, dash), b = dash == std::string_view::npos ? a : item.substr(dash + 1);
    int lo = -1, hi = -1;
    auto r1 = std::from_chars(a.data(), a.data() + a.size(), lo);
    auto r2 = std::from_chars(b.data(), b.data() + b.size(), hi);
    if (a.empty() || b.empty() || r1.ec != std::errc() || r1.ptr != a.data() + a.size() || r2.ec != std::errc() ||
        r2.ptr != b.data() + b.size() || lo < 0 || hi < lo || hi >= CPU_SETSIZE) {
      return std::nullopt;
    }
    for (int c = lo; c <= hi; ++c) CPU_SET(c, &set);
  }
  return set;
}

// The processes whose parent is `parent`, read from /proc.
std::vector<int> ChildrenOf(int parent) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    int pid = 0;
    auto r = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (r.ec != std::errc() || r.ptr != name.data() + name.size()) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // pid (comm) state ppid ...: the name may hold spaces and parentheses.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) out.push_back(pid);
  }
  return out;
}

}  // namespace

Status Server::PinTo(std::string_view cpus) {
  auto set = ParseCpuList(cpus);
  if (!set) return Fail(Error(fmt::format("dbserver: not a list of cores: \"{}\"", cpus), ErrorKind::kInvalidArgument));
  if (pid_ <= 0) return Fail(Error("dbserver: the server is not running"));
  if (::sched_setaffinity(pid_, sizeof *set, &*set) != 0) return Fail(SystemError("sched_setaffinity", "", errno));
  // Its helper processes (writer, checkpointer, a connection's backend) run
  // already; one that ends meanwhile is no fault.
  for (int child : ChildrenOf(pid_)) {
    if (::sched_setaffinity(child, sizeof *set, &*set) != 0 && errno != ESRCH) {
      return Fail(SystemError("sched_setaffinity", "", errno));
    }
  }
  return Ok();
}

void Server::Stop() {
  {
    std::lock_guard lock(mu_);
    admin_.reset();  // its connections go before the server
    templates_.clear();
  }
  if (pid_ > 0) {
    ::kill(pid_, kind_ == Kind::kPostgres ? SIGQUIT : SIGKILL);
    if (!WaitExit(pid_, std::chrono::seconds(20))) {
      ::kill(pid_, SIGKILL);
      WaitExit(pid_, std::chrono::seconds(10));
    }
    pid_ = -1;
  }
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    dir_.clear();
  }
}

Server::~Server() { Stop(); }

}  // namespace zv::testing::dbserver
