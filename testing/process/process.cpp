#include "testing/process/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/testing/sync.h"

namespace zv::testing::process {
namespace {

int ExitStatus(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

// Whether `op` (connect or bind) on a fresh TCP socket and 127.0.0.1:`port`
// succeeds; the socket is closed again.
bool TryLoopback(int port, int (*op)(int, const sockaddr*, socklen_t)) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = op(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool CanConnect(int port) { return TryLoopback(port, ::connect); }

std::unique_ptr<Process> Process::Start(Options options, std::string* error) {
  auto fail = [&](const std::string& why) -> std::unique_ptr<Process> {
    if (error) *error = why;
    return nullptr;
  };
  if (options.argv.empty()) return fail("no program given");
  if (options.log_path.empty() && options.stdout_fd < 0) return fail("no log file given");
  std::unique_ptr<Process> p(new Process(std::move(options)));
  const Options& o = p->options_;

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string in = o.stdin_path.empty() ? "/dev/null" : o.stdin_path;
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  if (o.stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, o.stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, o.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  }
  if (!o.err_path.empty()) {
    posix_spawn_file_actions_addopen(&fa, 2, o.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  } else if (o.stdout_fd >= 0 && !o.log_path.empty()) {
    posix_spawn_file_actions_addopen(&fa, 2, o.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  } else {
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }

  std::vector<std::string> env = o.env;
  env.push_back("PATH=/usr/bin:/bin");
  env.push_back("DEV_DISABLE_LOG_COLORS=true");
  // A sanitizer build's program reports with the test's own settings
  // (suppressions, abort on error).
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  std::vector<std::string> args = o.argv;
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The child starts with default signal dispositions and an empty mask,
  // whatever the test process set up.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const int rc = posix_spawn(&p->pid_, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return fail(std::string("cannot start ") + argv[0] + ": " + std::strerror(rc));
  return p;
}

Process::~Process() {
  if (Running()) {
    ::kill(pid_, SIGKILL);
    Reap(true);
  }
}

std::string Process::Log() const { return options_.log_path.empty() ? std::string() : ReadFile(options_.log_path); }

std::string Process::Err() const { return options_.err_path.empty() ? Log() : ReadFile(options_.err_path); }

bool Process::Reap(bool block) {
  if (status_) return true;
  if (pid_ <= 0) return false;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  status_ = ExitStatus(raw);
  return true;
}

bool Process::Running() { return pid_ > 0 && !Reap(false); }

bool Process::Signal(int sig) { return Running() && ::kill(pid_, sig) == 0; }

std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
  PollUntil([&] { return !Running(); }, limit);
  return status_;
}

std::optional<int> Process::Stop(int sig, std::chrono::milliseconds limit) {
  Signal(sig);
  return Wait(limit);
}

Process& Group::Spawn(const std::string& name, std::vector<std::string> argv, std::vector<std::string> env) {
  Options o;
  o.argv = std::move(argv);
  o.env = std::move(env);
  o.log_path = dir_ + "/" + name + std::to_string(procs_.size()) + ".log";
  std::string error;
  auto p = Process::Start(std::move(o), &error);
  if (!p) throw std::runtime_error(error);
  procs_.push_back(std::move(p));
  return *procs_.back();
}

void Group::StopAll(std::chrono::milliseconds limit) {
  for (auto it = procs_.rbegin(); it != procs_.rend(); ++it) (*it)->Stop(SIGINT, limit);
}

std::string Group::Logs() const {
  std::string out;
  for (const auto& p : procs_) out += "---- " + p->LogPath() + "\n" + p->Log() + "\n";
  return out;
}

bool Process::WaitForLog(std::string_view text, std::chrono::milliseconds limit) {
  PollUntil([&] { return Log().find(text) != std::string::npos || !Running(); }, limit);
  // Lines written just before the end count.
  return Log().find(text) != std::string::npos;
}

bool Process::WaitForPort(int port, std::chrono::milliseconds limit) {
  bool up = false;
  PollUntil(
      [&] {
        up = CanConnect(port);
        return up || !Running();
      },
      limit);
  return up;
}

bool PollUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  // Asking after a program reads its log or reaps it: every 20 ms is enough.
  return platform::testing::Eventually(cond, limit, std::chrono::milliseconds(20));
}

namespace {

// Test ports come from a band just below the kernel's ephemeral range (which
// bind(0) and outgoing connections draw from), cut into blocks. A test
// process claims a block by holding a lock on a file named after it until it
// ends, so parallel test processes never hand out the same port, and within
// a process no port is handed out twice.
constexpr int kBlockSize = 64;
constexpr int kLowestPort = 10000;
const char* const kLockDir = "/tmp/zv-test-ports";

int EphemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (!(in >> low) || low <= kLowestPort + kBlockSize) return 32768;
  return low;
}

bool CanBind(int port) { return TryLoopback(port, ::bind); }

// A port the kernel picks: the fallback when no block can be claimed.
int KernelPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

class PortBand {
 public:
  int Next() {
    std::lock_guard lock(mu_);
    for (;;) {
      if (next_ == end_ && !ClaimBlock()) return KernelPort();
      const int port = next_++;
      if (CanBind(port)) return port;  // a program outside the scheme may hold it
    }
  }

 private:
  // Takes the first free block from one that depends on the process id on;
  // the lock file stays open (and locked) until the process ends.
  bool ClaimBlock() {
    const int high = EphemeralLow();
    const int blocks = (high - kLowestPort) / kBlockSize;
    ::mkdir(kLockDir, 01777);
    const int first = static_cast<int>(::getpid()) % blocks;
    for (int i = 0; i < blocks; ++i) {
      const int block = (first + i) % blocks;
      if (claimed_.contains(block)) continue;
      const std::string path = std::string(kLockDir) + "/" + std::to_string(block) + ".lock";
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        continue;
      }
      claimed_.insert(block);  // fd kept open on purpose: it holds the claim
      next_ = high - (block + 1) * kBlockSize;
      end_ = next_ + kBlockSize;
      return true;
    }
    return false;
  }

  std::mutex mu_;
  std::set<int> claimed_;  // guarded by mu_
  int next_ = 0;           // guarded by mu_
  int end_ = 0;            // guarded by mu_
};

}  // namespace

int FreePort() {
  static PortBand band;
  return band.Next();
}

HeldPort::HeldPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
}

HeldPort::~HeldPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Usage ReadUsage(pid_t pid) {
  Usage u;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::istringstream status(ReadFile(dir + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) u.threads = std::strtol(line.c_str() + 8, nullptr, 10);
    if (line.starts_with("VmRSS:")) u.rss_kb = std::strtol(line.c_str() + 6, nullptr, 10);
  }
  if (DIR* d = ::opendir((dir + "/fd").c_str())) {
    u.descriptors = 0;
    while (const dirent* e = ::readdir(d)) u.descriptors += e->d_name[0] != '.';
    ::closedir(d);
  }
  return u;
}

std::string ShellBlockAfter(const std::string& markdown, const std::string& marker) {
  const auto at = markdown.find(marker);
  if (at == std::string::npos) return "";
  const auto open = markdown.find("```sh\n", at);
  if (open == std::string::npos) return "";
  const auto body = open + 6;
  const auto close = markdown.find("\n```\n", body - 1);
  if (close == std::string::npos) return "";
  return markdown.substr(body, close + 1 - body);
}

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr || name.empty() || name.find('/') != std::string::npos) return "";
  std::stringstream folders(path);
  for (std::string dir; std::getline(folders, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

}  // namespace zv::testing::process
