// A recursive polling watcher of folders: it compares the tree under each
// added folder with its previous state at every period and reports each
// change as an event (CREATE, WRITE, REMOVE, RENAME, CHMOD, MOVE; a rename
// or move names the new path), and failures on the same stream as errors.
// Symbolic links are reported as themselves, never followed. A folder's own
// modification time is not reported as a WRITE.
//
// Safe for concurrent use. The polling thread belongs to the watcher:
// Close (or the destructor) stops and joins it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/result.h"

namespace zv::platform::filewatch {

enum class Op { kCreate, kWrite, kRemove, kRename, kChmod, kMove };
const char* OpName(Op op);

struct Event {
  Op op = Op::kCreate;
  std::string path;      // the new path for a rename or a move
  std::string old_path;  // the path before a rename or a move
  bool is_dir = false;
};

// One item of the stream: an event, or an error.
struct Item {
  std::optional<Event> event;
  std::optional<zv::Error> error;
};

struct Options {
  // Items waiting to be taken; the polling pauses while the stream is full.
  std::size_t queue_capacity = 1024;
  // Entries under watch; a tree that grows past it is reported as an error
  // and its further entries are not watched.
  std::size_t max_entries = 1000000;
};

class Watcher {
 public:
  explicit Watcher(Options opts = {});
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches `dir` and everything below it as it is now (no events for what
  // is there already). Fails when `dir` is not a readable folder.
  zv::Status AddRecursive(const std::string& dir);
  // Starts polling every `period` (at least 1 ms) on the watcher's thread.
  // Fails when started twice, after Close, or when no thread can be made.
  zv::Status Start(std::chrono::nanoseconds period);
  // The next item; waits up to `timeout` (none when it passes) and returns
  // none at once after Close.
  std::optional<Item> Next(std::chrono::nanoseconds timeout);
  // Stops polling and waits for the thread; Next returns none from then on.
  void Close();

 private:
  struct Info {
    std::uint64_t dev = 0, ino = 0;
    std::int64_t size = 0, mtime_ns = 0;
    std::uint32_t mode = 0;
    bool is_dir = false;
  };
  using Tree = std::map<std::string, Info>;

  void Scan(const std::string& root, Tree& out, std::vector<zv::Error>& errors) const;
  void Poll();
  // The events from `before` to `after`; drops from `after` the old paths
  // of entries moved while it was scanned.
  std::vector<Item> Diff(const Tree& before, Tree& after) const;
  void Push(Item item);  // waits while the stream is full

  const Options opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> roots_;  // GUARDED_BY(mu_)
  Tree tree_;                       // GUARDED_BY(mu_)
  std::deque<Item> items_;          // GUARDED_BY(mu_)
  bool closed_ = false;             // GUARDED_BY(mu_)
  bool started_ = false;            // GUARDED_BY(mu_)
  std::chrono::nanoseconds period_{0};
  std::mutex join_mu_;  // one Close joins the thread
  std::thread poller_;
};

}  // namespace zv::platform::filewatch
