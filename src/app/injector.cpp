#include "app/injector.h"

#include "app/modules.h"
#include "app/rights_guard.h"
#include "app/routes.h"
#include "cache/caches.h"
#include "frame/auth/auther.h"
#include "frame/auth/http/caller.h"
#include "frame/base/clock.h"
#include "frame/config/config.h"
#include "frame/cron/cron.h"
#include "frame/etcd/etcd.h"
#include "frame/log/log.h"
#include "frame/mq/mq.h"
#include "frame/redis/redis.h"
#include "frame/task/import_table_record_channel.h"
#include "frame/task/pool.h"
#include "localdata/late_data_client.h"
#include "platform/client.h"
#include "platform/config.h"
#include "settings/setting_store.h"
#include "sql/client.h"
#include "tsdb/tsdb.h"
#include "user/caller_view.h"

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

  // The clock and the task pool. The pool's clean-up joins the chain after the broker's (below), so at shutdown
  // it is drained and joined before any client its tasks use is released.
  inj.clock = SystemClock();
  inj.pool = std::make_shared<task::Pool>(task::PoolOptions::FromConfig(c));
  inj.config_channel = std::make_shared<task::ImportTableRecordChannel>();
  // The entity caches: one object, its item lifetimes and its sweep on the same clock.
  inj.caches = std::make_shared<cache::Caches>(inj.clock);
  inj.data = std::make_shared<localdata::LateDataClient>();

  // Redis.
  auto redis = redis::NewRedisDB(c.App.Redis);
  if (!redis) return fail(redis.error());
  inj.redis = redis->client;
  cleanup.Add("redis", redis->cleanup);

  // The authenticator (no clean-up). An empty signing key is refused here.
  auto auther = auth::NewAuth(inj.redis, c.App.JWTAuth, inj.clock);
  if (!auther) return fail(auther.error());
  inj.auth = *auther;

  // etcd.
  auto etcd = etcd::NewEtcd(c.App.Etcd);
  if (!etcd) return fail(etcd.error());
  inj.etcd = etcd->client;
  cleanup.Add("etcd", etcd->cleanup);

  // The platform client.
  // The platform client's settings store is built from the record here, owned by the wiring.
  inj.settings_store = std::make_shared<platform::JsonSettingsStore>(platform::StoreDocument(c));
  platform::ClientOptions api_opts;
  api_opts.store = inj.settings_store.get();
  auto api = platform::NewClient(inj.etcd, c.App.API, inj.clock, api_opts);
  if (!api) return fail(api.error());
  inj.api = api->client;
  cleanup.Add("platform", api->cleanup);

  // The SQL store.
  auto db = sql::NewDB(c.App.Gorm, inj.clock);  // the written stamps and the filters' time words
  if (!db) return fail(db.error());
  inj.db = db->client;
  cleanup.Add("sql", db->cleanup);
  inj.final_writes = std::make_shared<std::vector<std::function<void()>>>();
  cleanup.Add("final-writes", [writes = inj.final_writes] {
    for (auto& write : *writes) write();
  });

  // The shared scheduler, already running.
  auto cron = cron::InitCron(inj.clock, inj.pool);
  inj.cron = cron.scheduler;
  cleanup.Add("cron", cron.cleanup);

  // The settings store: its first poll of the operations service, then its job on the scheduler.
  auto setting = settings::SettingStore::New(inj.cron, inj.db, inj.redis, settings::OperationOptions::FromConfig(c));
  if (!setting) return fail(setting.error());
  inj.setting = std::move(*setting);

  // The message broker.
  auto mq = mq::NewMQ(c.App.MQ, c.App.ServerName, inj.pool);
  if (!mq) return fail(mq.error());
  inj.mq = mq->mq;
  cleanup.Add("mq", mq->cleanup);

  // The time-series driver comes after every other client. Building it pings the server: an unreachable one stops
  // the start like any other client. Its clean-up runs right after the pool has drained (below), so no task still
  // writes through a closed client.
  auto ts = tsdb::InitTSDB(c.App.TSDB, inj.pool);
  if (!ts) return fail(ts.error());
  inj.tsdb = ts->client;
  cleanup.Add("tsdb", ts->cleanup);

  // The task pool goes first at shutdown: the scheduler stops starting runs, the queued tasks get the pool's
  // shutdown time to finish, the rest are dropped (and counted), and the threads are joined. Only then are the
  // broker, the scheduler, the SQL store and Redis released.
  cleanup.Add("task", [pool = inj.pool, scheduler = inj.cron] {
    scheduler->Stop();
    pool->Shutdown();
  });

  // 10-16. The caller view and the route guard come before the modules: their item-level checks ask the one, and the
  // media library asks the other's rules for the items it decides. Then the modules in dependency order, then the
  // HTTP route table over their rows and the not-built ones.
  inj.callers = std::make_shared<user::CallerView>(inj.db, inj.caches, inj.redis, inj.data, c.App.Root.UserName);
  inj.rights = std::make_shared<RightsGuard>(inj.auth, inj.callers);
  auto modules = BuildModules(inj);
  if (!modules) return fail(modules.error());
  inj.modules = std::move(*modules);
  auto routes = ComposeRoutes(*inj.modules);
  if (!routes) return fail(routes.error());
  inj.http_router = std::make_shared<Router>(
      std::move(*routes), RightsGuard::Http(inj.rights, auth::TokenRuleGuard(inj.auth)), RightsGuard::Head(inj.rights));
  return inj;
}

}  // namespace core::app
