// Starting programs for end-to-end tests: a child process with an explicit
// environment (nothing inherited but PATH and the sanitizers' settings), its
// standard output and error written to a log file, helpers to wait for a port
// or a log line, to send it a signal and to collect its exit status.
//
// A Process is owned by one test thread; it is not safe to share between
// threads. Destroying a running Process kills it (SIGKILL) and reaps it, so
// a failing test leaves no program behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::testing::process {

using Clock = std::chrono::steady_clock;

// Generous by default: the machine running the tests may be loaded.
inline constexpr std::chrono::seconds kDefaultLimit{60};

struct Options {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::vector<std::string> env;   // "KEY=value"; PATH, DEV_DISABLE_LOG_COLORS and *SAN_OPTIONS are added
  std::string log_path;           // standard output (and error, unless err_path is set)
  std::string err_path;           // standard error apart, when not empty
  // Standard input; /dev/null when empty.
  std::string stdin_path;
  // When set, standard output is this descriptor (e.g. a pipe's write end)
  // instead of the log file; the descriptor stays owned by the caller.
  int stdout_fd = -1;
};

class Process {
 public:
  // Starts the program; nothing (with the reason in `error`) when it cannot
  // be started.
  static std::unique_ptr<Process> Start(Options options, std::string* error = nullptr);

  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  const std::string& LogPath() const { return options_.log_path; }
  // What the program wrote to its log file so far.
  std::string Log() const;
  // Standard error when kept apart, else the log.
  std::string Err() const;

  // True once the log holds `text`; false at the limit or when the program
  // ended without writing it.
  bool WaitForLog(std::string_view text, std::chrono::milliseconds limit = kDefaultLimit);
  // True once a TCP connection to 127.0.0.1:`port` succeeds; false at the
  // limit or when the program ended.
  bool WaitForPort(int port, std::chrono::milliseconds limit = kDefaultLimit);

  // Sends `sig`; false when the program has already ended.
  bool Signal(int sig);
  // Whether the program still runs (reaps it when it has ended).
  bool Running();
  // The exit status once the program ended: its status, or 128 plus the
  // number of the signal that ended it. Nothing at the limit.
  std::optional<int> Wait(std::chrono::milliseconds limit = kDefaultLimit);
  // Signal, then Wait.
  std::optional<int> Stop(int sig, std::chrono::milliseconds limit = kDefaultLimit);

 private:
  explicit Process(Options options) : options_(std::move(options)) {}
  bool Reap(bool block);

  Options options_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The programs one test starts, each logging to "<dir>/<name><n>.log" (n
// counts the programs started before it). Owned by one test thread.
class Group {
 public:
  explicit Group(std::string dir) : dir_(std::move(dir)) {}
  // Programs still running are killed, as a Process is.
  ~Group() = default;
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Starts a program; throws std::runtime_error with the reason when it
  // cannot (a test framework reports that as the test's failure).
  Process& Spawn(const std::string& name, std::vector<std::string> argv, std::vector<std::string> env);
  // Sends SIGINT to each program, the last started first, and waits for it.
  void StopAll(std::chrono::milliseconds limit = kDefaultLimit);
  // Each program's log path and log, in the order they were started.
  std::string Logs() const;

 private:
  std::string dir_;
  std::vector<std::unique_ptr<Process>> procs_;
};

// Polls `cond` every 20 ms until it holds or `limit` passes; the last answer.
bool PollUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = kDefaultLimit);

// Whether a TCP connection to 127.0.0.1:`port` succeeds now.
bool CanConnect(int port);

// A loopback TCP port free at the time of asking, never handed out before in
// this process nor to another test process taking its ports here: each test
// process claims its own block of ports below the ephemeral range, so a port
// cannot be taken in between by a parallel test. Falls back to a port the
// kernel picks when no block can be claimed.
int FreePort();

// A loopback TCP port held listening (without SO_REUSEPORT) for as long as
// this object lives, so that a program told to listen on it fails to.
class HeldPort {
 public:
  HeldPort();
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  // The port, or 0 when none could be held.
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// What a running process holds, read from /proc; -1 for what cannot be read.
struct Usage {
  long threads = -1;
  long descriptors = -1;
  long rss_kb = -1;
};
Usage ReadUsage(pid_t pid);

// The body of the first ```sh block after the line `marker` in a Markdown
// text (a README's walkthrough, run by a test); empty when there is none.
std::string ShellBlockAfter(const std::string& markdown, const std::string& marker);

// The full path of the program `name` in the folders of this process's PATH,
// the first one that may be run; empty when there is none.
std::string FindOnPath(const std::string& name);

}  // namespace zv::testing::process
