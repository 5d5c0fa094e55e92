#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "commons/supportbundle/internal.h"
#include "commons/supportbundle/supportbundle.h"
#include "platform/format/format.h"

namespace zv::commons::supportbundle {

namespace {

std::mutex g_logger_mu;
std::shared_ptr<log::ErrorLogger> g_logger;  // guarded by g_logger_mu

[[noreturn]] void Stop(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Runs tasks on threads of their own; the group's context ends when a task
// fails. Tasks own what they use, so the group may be left behind by an early
// return while they finish.
class TaskGroup : public std::enable_shared_from_this<TaskGroup> {
 public:
  explicit TaskGroup(const zv::Context& parent) {
    auto [ctx, cancel] = zv::WithCancel(parent);
    ctx_ = ctx;
    cancel_ = cancel;
  }

  const zv::Context& ctx() const { return ctx_; }

  void Go(std::function<zv::Status()> task) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++running_;
    }
    std::thread([self = shared_from_this(), task = std::move(task)] {
      zv::Status st = task();
      bool cancel = false;
      {
        std::lock_guard<std::mutex> lock(self->mu_);
        if (!st && !self->first_error_) {
          self->first_error_ = st.error();
          cancel = true;
        }
        --self->running_;
      }
      if (cancel) self->cancel_();
      self->cv_.notify_all();
    }).detach();
  }

  // Waits for every task; the first error a task returned.
  zv::Status Wait() {
    std::optional<zv::Error> err;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return running_ == 0; });
      err = first_error_;
    }
    cancel_();
    if (err) return zv::Fail(*err);
    return zv::Ok();
  }

 private:
  zv::Context ctx_ = zv::Context::Background();
  zv::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  std::optional<zv::Error> first_error_;
};

class aggregator final : public Aggregator {
 public:
  explicit aggregator(std::vector<std::shared_ptr<PartAggregator>> parts) : partAggregators(std::move(parts)) {}

  zv::Status AggregateInto(const zv::Context& ctx, const std::string& root, const std::string& bundle_id) override {
    auto logger = internal::Logger();
    if (!logger) Stop("logger must be set before aggregation. use supportbundle.SetLogger(logger)");
    if (!IsValidName(bundle_id)) {
      return zv::Fail(zv::Error(zv::format::Sprintf("invalid support bundle id %q: only letters, digits, '_' and '-' are allowed",
                                                    bundle_id),
                                zv::ErrorKind::kInvalidArgument));
    }
    auto group = std::make_shared<TaskGroup>(ctx);
    for (const auto& part : partAggregators) {
      if (auto err = ctx.Err()) return zv::Fail(*err);
      if (auto st = AggregatePart(*group, *part, root, bundle_id, *logger); !st) return st;
    }
    return group->Wait();
  }

 private:
  static zv::Status AggregatePart(TaskGroup& group, PartAggregator& part, const std::string& root,
                                  const std::string& bundle_id, log::ErrorLogger& logger) {
    const std::string dir_name = part.DirName();
    auto report = [&](const zv::Error& err) {
      logger.Errorfc(group.ctx(), "failed aggregating '%s' for support bundle id '%s'; error: %+v", dir_name, bundle_id,
                     err);
    };
    if (!IsValidName(dir_name)) {
      // Never let a part's name reach outside the bundle.
      report(zv::Error(zv::format::Sprintf("invalid folder name %q: only letters, digits, '_' and '-' are allowed", dir_name),
                       zv::ErrorKind::kInvalidArgument));
      return zv::Ok();
    }
    const std::string part_dir = internal::Join(root, dir_name);
    if (auto st = internal::MakeDirs(part_dir); !st) report(st.error());

    std::vector<std::shared_ptr<AggregationDescriptor>> descriptors;
    if (auto d = part.Descriptors(); d) {
      descriptors = std::move(*d);
    } else {
      report(d.error());
    }
    for (auto& descriptor : descriptors) {
      if (auto err = group.ctx().Err()) return zv::Fail(*err);
      group.Go([ctx = group.ctx(), descriptor, part_dir, bundle_id] {
        return descriptor->WriteToFile(ctx, part_dir, bundle_id);
      });
    }
    return zv::Ok();
  }

  std::vector<std::shared_ptr<PartAggregator>> partAggregators;
};

}  // namespace

namespace internal {

std::shared_ptr<log::ErrorLogger> Logger() {
  std::lock_guard<std::mutex> lock(g_logger_mu);
  return g_logger;
}

zv::Result<int> CreateFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) return zv::Fail(zv::SystemError("open", path, errno));
  return fd;
}

zv::Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return zv::Fail(zv::SystemError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return zv::Ok();
}

zv::Status MakeDirs(const std::string& path) {
  if (path.empty()) return zv::Ok();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return zv::Ok();
    return zv::Fail(zv::SystemError("mkdir", path, ENOTDIR));
  }
  const auto slash = path.find_last_of('/', path.size() - 1);
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = MakeDirs(path.substr(0, slash)); !parent) return parent;
  }
  if (::mkdir(path.c_str(), kDirMode) != 0 && errno != EEXIST) return zv::Fail(zv::SystemError("mkdir", path, errno));
  return zv::Ok();
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace internal

void SetLogger(std::shared_ptr<log::ErrorLogger> logger) {
  std::lock_guard<std::mutex> lock(g_logger_mu);
  g_logger = std::move(logger);
}

std::unique_ptr<Aggregator> NewAggregator(const std::vector<OptFunc>& options) {
  std::vector<std::shared_ptr<PartAggregator>> parts;
  for (const auto& opt : options) {
    if (opt) opt(parts);
  }
  if (parts.empty()) Stop("resulting support bundle aggregator does not include any part aggregators");
  return std::make_unique<aggregator>(std::move(parts));
}

bool IsValidName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

bool IsValidFileName(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  for (char c : name) {
    if (!IsNameChar(c) && c != '.') return false;
  }
  return true;
}

}  // namespace zv::commons::supportbundle
