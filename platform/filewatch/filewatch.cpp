#include "platform/filewatch/filewatch.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <system_error>

namespace zv::platform::filewatch {

const char* OpName(Op op) {
  switch (op) {
    case Op::kCreate: return "CREATE";
    case Op::kWrite: return "WRITE";
    case Op::kRemove: return "REMOVE";
    case Op::kRename: return "RENAME";
    case Op::kChmod: return "CHMOD";
    case Op::kMove: return "MOVE";
  }
  return "?";
}

namespace {

std::string Parent(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

Watcher::Watcher(Options opts) : opts_(opts) {}

Watcher::~Watcher() { Close(); }

void Watcher::Scan(const std::string& root, Tree& out, std::vector<zv::Error>& errors) const {
  std::vector<std::string> pending{root};
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      // A folder removed between two looks is a change, not a failure.
      if (errno != ENOENT && errno != ENOTDIR) errors.push_back(zv::SystemError("open", dir, errno));
      continue;
    }
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = dir + "/" + name;
      struct stat st{};
      if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) errors.push_back(zv::SystemError("lstat", path, errno));
        continue;
      }
      if (out.size() >= opts_.max_entries) {
        errors.push_back(zv::Error("too many entries to watch under " + root));
        ::closedir(d);
        return;
      }
      Info info;
      info.dev = st.st_dev;
      info.ino = st.st_ino;
      info.size = st.st_size;
      info.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      info.mode = st.st_mode;
      info.is_dir = S_ISDIR(st.st_mode);
      out[path] = info;
      if (info.is_dir) pending.push_back(path);
    }
    ::closedir(d);
  }
}

zv::Status Watcher::AddRecursive(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return zv::Fail(zv::SystemError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return zv::Fail(zv::Error(dir + " is not a directory"));
  Tree tree;
  std::vector<zv::Error> errors;
  Scan(dir, tree, errors);
  if (!errors.empty()) return zv::Fail(errors.front());
  std::lock_guard<std::mutex> lock(mu_);
  roots_.push_back(dir);
  tree_.merge(tree);
  return zv::Ok();
}

zv::Status Watcher::Start(std::chrono::nanoseconds period) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return zv::Fail(zv::Error("watcher closed"));
  if (started_) return zv::Fail(zv::Error("watcher already started"));
  period_ = std::max<std::chrono::nanoseconds>(period, std::chrono::milliseconds(1));
  try {
    poller_ = std::thread([this] { Poll(); });
  } catch (const std::system_error& e) {
    return zv::Fail(zv::Error(std::string("cannot start polling: ") + e.what()));
  }
  started_ = true;
  return zv::Ok();
}

void Watcher::Poll() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (cv_.wait_for(lock, period_, [&] { return closed_; })) return;
    const std::vector<std::string> roots = roots_;
    lock.unlock();
    Tree now;
    std::vector<zv::Error> errors;
    for (const auto& root : roots) Scan(root, now, errors);
    lock.lock();
    std::vector<Item> items = Diff(tree_, now);
    tree_ = std::move(now);
    lock.unlock();
    for (auto& e : errors) Push(Item{std::nullopt, std::move(e)});
    for (auto& item : items) Push(std::move(item));
    lock.lock();
  }
}

std::vector<Item> Watcher::Diff(const Tree& before, Tree& after) const {
  using Key = std::pair<std::uint64_t, std::uint64_t>;  // (dev, inode)
  std::vector<Item> items;
  std::map<Key, std::string> gone;
  std::set<std::string> gone_paths;
  for (const auto& [path, info] : before) {
    if (!after.count(path)) {
      gone[{info.dev, info.ino}] = path;
      gone_paths.insert(path);
    }
  }
  // A move from a folder scanned earlier to one scanned later shows the
  // entry at both paths; its old path, looked at again, is gone by now.
  std::map<Key, std::string> kept;
  bool kept_built = false;
  auto moved_during_scan = [&](const Info& info) -> std::optional<std::string> {
    if (!kept_built) {
      for (const auto& [path, was] : before) {
        if (after.count(path)) kept.emplace(Key{was.dev, was.ino}, path);
      }
      kept_built = true;
    }
    auto it = kept.find({info.dev, info.ino});
    if (it == kept.end()) return std::nullopt;
    struct stat st{};
    if (::lstat(it->second.c_str(), &st) == 0 && st.st_dev == info.dev && st.st_ino == info.ino) {
      return std::nullopt;  // a second link
    }
    std::string old_path = it->second;
    kept.erase(it);
    return old_path;
  };
  std::vector<std::string> stale;
  for (const auto& [path, info] : after) {
    auto old = before.find(path);
    if (old == before.end()) {
      std::optional<std::string> from;
      if (auto moved = gone.find({info.dev, info.ino}); moved != gone.end()) {
        from = moved->second;
        gone_paths.erase(moved->second);
        gone.erase(moved);
      } else if ((from = moved_during_scan(info))) {
        stale.push_back(*from);
      }
      if (from) {
        const Op op = Parent(*from) == Parent(path) ? Op::kRename : Op::kMove;
        items.push_back(Item{Event{op, path, std::move(*from), info.is_dir}, std::nullopt});
      } else {
        items.push_back(Item{Event{Op::kCreate, path, "", info.is_dir}, std::nullopt});
      }
      continue;
    }
    if (!info.is_dir && (info.size != old->second.size || info.mtime_ns != old->second.mtime_ns ||
                         info.ino != old->second.ino)) {
      items.push_back(Item{Event{Op::kWrite, path, "", false}, std::nullopt});
    }
    if ((info.mode & 07777) != (old->second.mode & 07777)) {
      items.push_back(Item{Event{Op::kChmod, path, "", info.is_dir}, std::nullopt});
    }
  }
  for (const auto& path : gone_paths) {
    items.push_back(Item{Event{Op::kRemove, path, "", before.at(path).is_dir}, std::nullopt});
  }
  for (const auto& path : stale) after.erase(path);
  return items;
}

void Watcher::Push(Item item) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return closed_ || items_.size() < opts_.queue_capacity; });
  if (closed_) return;
  items_.push_back(std::move(item));
  cv_.notify_all();
}

std::optional<Item> Watcher::Next(std::chrono::nanoseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); }) || closed_) return std::nullopt;
  Item item = std::move(items_.front());
  items_.pop_front();
  cv_.notify_all();
  return item;
}

void Watcher::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    items_.clear();
  }
  cv_.notify_all();
  std::lock_guard<std::mutex> join(join_mu_);
  if (poller_.joinable() && poller_.get_id() != std::this_thread::get_id()) poller_.join();
}

}  // namespace zv::platform::filewatch
