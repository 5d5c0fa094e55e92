// The periodic job runner of the router's heartbeat and topology refresh.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "commons/log/logger.h"
#include "platform/context/context.h"

namespace zv::router::utils::jobutil {

using ContextFactory = std::function<zv::Context(const zv::Context&, const std::string&)>;

// Runs `work` on a thread of its own: at once, then `interval` after the
// start of each run, but never less than `min_wait` (negative counts as 0)
// after a run ends; runs never overlap. Once `ctx` has ended (seen before a
// run, after a run, or during the pause, within 50 ms) it calls `stop` once
// with a context made by `factory` from `ctx` and name + "-callback" (which
// has therefore ended: a stop that needs time makes its own), and ends.
// Each run gets factory(ctx, name). Returns at once. Lines go to `logger`
// at trace level.
void DoSyncedOnInterval(const zv::Context& ctx, std::shared_ptr<commons::log::TraceLogger> logger, std::string name,
                        std::chrono::nanoseconds interval, std::chrono::nanoseconds min_wait, ContextFactory factory,
                        std::function<void(const zv::Context&)> work, std::function<void(const zv::Context&)> stop);

}  // namespace zv::router::utils::jobutil
