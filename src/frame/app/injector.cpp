/*
 * Builds the application's shared components in dependency order and records how to release each
 * one that needs it. BuildInjector adds a clean-up step right after a component succeeds, so the
 * chain holds what must be undone if a later one fails. On success the filled chain stays with the
 * caller, who runs it at shutdown.
 */
#include "frame/app/injector.h"

#include "frame/auth/auther.h"
#include "frame/config/config.h"
#include "frame/cron/cron.h"
#include "frame/etcd/etcd.h"
#include "frame/log/log.h"
#include "frame/mq/mq.h"
#include "frame/redis/redis.h"
#include "router/router.h"

namespace core::app {

// Later components are released before those they may rely on. A standard exception is logged and
// the remaining steps still run; clearing the list makes a second call do nothing.
void CleanupChain::RunReverse() {
  for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
    log::Info("释放资源: {}", it->name);
    try {
      if (it->run) it->run();
    } catch (const std::exception& e) {
      log::Error("释放资源[{}]失败: {}", it->name, e.what());
    }
  }
  steps_.clear();
}

Result<Injector> BuildInjector(const Ctx& ctx, CleanupChain& cleanup) {
  const auto& c = config::C();
  Injector inj;
  auto fail = [&](Error e) -> Result<Injector> {
    // If the broker fails, for example, this releases cron, etcd and Redis in that order, along
    // with any steps the caller had added before.
    cleanup.RunReverse();
    return Fail(std::move(e));
  };

  // 1. Redis.
  auto redis = redis::NewRedisDB(c.App.Redis);
  if (!redis) return fail(redis.error());
  inj.redis = redis->client;
  cleanup.Add("redis", redis->cleanup);

  // 2. The authenticator (no clean-up). An empty signing key is refused here.
  auto auther = auth::NewAuth(inj.redis, c.App.JWTAuth);
  if (!auther) return fail(auther.error());
  inj.auth = *auther;

  // 3. etcd.
  auto etcd = etcd::NewEtcd(c.App.Etcd);
  if (!etcd) return fail(etcd.error());
  inj.etcd = etcd->client;
  cleanup.Add("etcd", etcd->cleanup);

  // 6. The shared scheduler, already running.
  auto cron = cron::InitCron();
  inj.cron = cron.scheduler;
  cleanup.Add("cron", cron.cleanup);

  // 9. The message broker.
  auto mq = mq::NewMQ(c.App.MQ, c.App.ServerName);
  if (!mq) return fail(mq.error());
  inj.mq = mq->mq;
  cleanup.Add("mq", mq->cleanup);

  // 16. The HTTP router with one handler object per resource.
  auto pending = std::make_shared<router::PendingHandlers>();
  inj.handlers = pending;
  inj.http_router = std::make_shared<router::Router>(router::BindPending(*pending));
  return inj;
}

}  // namespace core::app
