#include "app/injector.h"

#include "app/modules.h"
#include "app/routes.h"
#include "frame/auth/auther.h"
#include "frame/auth/http/caller.h"
#include "frame/config/config.h"
#include "frame/cron/cron.h"
#include "frame/etcd/etcd.h"
#include "frame/log/log.h"
#include "frame/mq/mq.h"
#include "frame/redis/redis.h"
#include "platform/client.h"
#include "sql/client.h"

namespace core::app {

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

  // 4. The platform client.
  auto api = platform::NewClient(inj.etcd, c.App.API);
  if (!api) return fail(api.error());
  inj.api = api->client;
  cleanup.Add("platform", api->cleanup);

  // 5. The SQL store.
  auto db = sql::NewDB(c.App.Gorm);
  if (!db) return fail(db.error());
  inj.db = db->client;
  cleanup.Add("sql", db->cleanup);

  // 6. The shared scheduler, already running.
  auto cron = cron::InitCron();
  inj.cron = cron.scheduler;
  cleanup.Add("cron", cron.cleanup);

  // 9. The message broker.
  auto mq = mq::NewMQ(c.App.MQ, c.App.ServerName);
  if (!mq) return fail(mq.error());
  inj.mq = mq->mq;
  cleanup.Add("mq", mq->cleanup);

  // 10-16. The modules in dependency order, then the HTTP route table over their rows and the not-built ones.
  auto modules = BuildModules(inj);
  if (!modules) return fail(modules.error());
  inj.modules = std::move(*modules);
  auto routes = ComposeRoutes(*inj.modules);
  if (!routes) return fail(routes.error());
  inj.http_router = std::make_shared<Router>(std::move(*routes), auth::TokenRuleGuard(inj.auth));
  return inj;
}

}  // namespace core::app
