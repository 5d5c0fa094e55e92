// The start/stop state machine shared by the router's served entry points
// (the gRPC server and the proxy engine) and the interface through which the
// application drives them.
//
// A ServerState is safe to use from several threads: the check of the state
// and the transition that follows it are one step, so of two concurrent
// starts (or stops) only one runs its function.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::router::server::state {

// State values; any other value reads "UNKNOWN".
inline constexpr int kUnknown = 0;
inline constexpr int kStarting = 1;
inline constexpr int kStarted = 2;
inline constexpr int kStopping = 3;
inline constexpr int kStopped = 4;

// "UNKNOWN", "STARTING", "STARTED", "STOPPING", "STOPPED".
std::string StateText(int id);

class ServerState {
 public:
  virtual ~ServerState() = default;
  // True when neither starting, started nor stopping (a stopped server may start again).
  virtual bool CanStart() const = 0;
  virtual bool IsClosed() const = 0;
  virtual bool IsClosing() const = 0;
  virtual bool IsRunning() const = 0;
  // Runs `start` unless the server is starting, started or stopping ("can't
  // start server due to current state: %s"). A failing `start` puts the
  // state back to UNKNOWN and its error is returned.
  virtual zv::Status Start(const zv::Context& ctx, const std::function<zv::Status(const zv::Context&)>& start) = 0;
  // Runs `stop` when starting or started (STOPPING, then STOPPED); otherwise
  // only logs that the call is ignored.
  virtual void Stop(const zv::Context& ctx, const std::function<void(const zv::Context&)>& stop) = 0;
  virtual int getId() const = 0;
  std::string String() const { return StateText(getId()); }
};

using ServerStatePtr = std::shared_ptr<ServerState>;

// A new state machine in state UNKNOWN.
ServerStatePtr NewServerState();

// Prints as the state's text ("%s" and "%v").
std::string GoFormat(const ServerState& state, bool plus);

// One served entry point of the router.
class EntrypointHandler {
 public:
  virtual ~EntrypointHandler() = default;
  // (true) when the entry point answers; else an error saying why.
  virtual zv::Result<bool> CheckIsRunning(const zv::Context& ctx) = 0;
  // Ends once the handler has stopped (Done(), Wait(), WaitUntil()).
  virtual const zv::Context& Done() const = 0;
  // Starts serving; the end of `ctx` is the order to stop.
  virtual zv::Status StartWithContext(const zv::Context& ctx) = 0;
  virtual void Stop(const zv::Context& ctx) = 0;
};

using EntrypointHandlerPtr = std::shared_ptr<EntrypointHandler>;

}  // namespace zv::router::server::state
