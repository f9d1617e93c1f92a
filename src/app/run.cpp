#include "app/run.h"

#include <csignal>
#include <cstdlib>
#include <thread>

#include "frame/log/log.h"

namespace core::app {
namespace {

sigset_t ServiceSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  return set;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGQUIT: return "quit";
    default: return "unknown signal";
  }
}

}  // namespace

void BlockSignals() {
  sigset_t set = ServiceSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Status Run(const Ctx& ctx, const StartFn& start) {
  // The signals are blocked since main began, so one that arrives during the start stays pending until sigwait.
  auto cleanup = start();
  if (!cleanup) return Fail(cleanup.error());
  auto logger = log::WithContext(ctx);
  sigset_t set = ServiceSignals();
  while (true) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    logger.Info("接收到信号[{}]", SignalName(sig));
    if (sig == SIGINT || sig == SIGTERM || sig == SIGQUIT) break;
  }
  if (*cleanup) (*cleanup)();
  logger.Info("服务退出");
  log::Shutdown();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The logs are flushed. Threads that no clean-up owns (the broker library's, a server that did not stop in time)
  // may still run: ending without the static destructors keeps them from running on torn-down objects.
  log::Shutdown();
  std::_Exit(0);
}

}  // namespace core::app
