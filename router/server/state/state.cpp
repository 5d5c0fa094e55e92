#include "router/server/state/state.h"

#include "platform/format/format.h"
#include "router/utils/log/log.h"

namespace zv::router::server::state {
namespace {

using utils::log::Level;
using utils::log::logf;

class serverState final : public ServerState {
 public:
  bool CanStart() const override { return canStart(getId()); }
  bool IsClosed() const override { return canStart(getId()); }
  bool IsClosing() const override { return getId() == kStopping; }
  bool IsRunning() const override { return getId() == kStarted; }

  zv::Status Start(const zv::Context& ctx, const std::function<zv::Status(const zv::Context&)>& start) override {
    {
      std::lock_guard lock(mu_);
      if (!canStart(id_)) return zv::Fail(zv::Errorf("can't start server due to current state: %s", StateText(id_)));
      id_ = kStarting;
    }
    auto st = start(ctx);
    std::lock_guard lock(mu_);
    // A stop that came in while starting owns the state from then on.
    if (id_ == kStarting) id_ = st ? kStarted : kUnknown;
    return st;
  }

  void Stop(const zv::Context& ctx, const std::function<void(const zv::Context&)>& stop) override {
    {
      std::lock_guard lock(mu_);
      if (id_ == kStopping) {
        logf(ctx, Level::kDebug, "Stop called on a server which is already closing (state=%s). Ignoring.",
             StateText(id_));
        return;
      }
      if (id_ != kStarting && id_ != kStarted) {
        logf(ctx, Level::kDebug, "Stop called on a server which is already closed (state=%s). Ignoring.",
             StateText(id_));
        return;
      }
      id_ = kStopping;
    }
    stop(ctx);
    std::lock_guard lock(mu_);
    id_ = kStopped;
  }

  int getId() const override {
    std::lock_guard lock(mu_);
    return id_;
  }

 private:
  static bool canStart(int id) { return id != kStarting && id != kStarted && id != kStopping; }

  mutable std::mutex mu_;
  int id_ = kUnknown;
};

}  // namespace

std::string StateText(int id) {
  switch (id) {
    case kStarting:
      return "STARTING";
    case kStarted:
      return "STARTED";
    case kStopping:
      return "STOPPING";
    case kStopped:
      return "STOPPED";
    default:
      return "UNKNOWN";
  }
}

ServerStatePtr NewServerState() { return std::make_shared<serverState>(); }

std::string GoFormat(const ServerState& state, bool /*plus*/) { return state.String(); }

}  // namespace zv::router::server::state
