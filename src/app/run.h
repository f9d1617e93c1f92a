// The service runner: runs the start function, then waits for signals and shuts down in order.
#pragma once

#include <functional>

#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::app {

using Cleanup = std::function<void()>;
using StartFn = std::function<Result<Cleanup>()>;

// Blocks SIGHUP, SIGINT, SIGTERM and SIGQUIT in the calling thread (and so in every thread created afterwards).
// Call it first thing in main, before any thread exists.
void BlockSignals();

// Calls start; on success waits for signals: SIGHUP is logged and ignored, SIGINT/SIGTERM/SIGQUIT run the clean-up,
// log "服务退出", wait one second and exit 0. Returns only when the start fails, with its error.
Status Run(const Ctx& ctx, const StartFn& start);

}  // namespace core::app
