/*
 * Builds the realtime service and plugs it into the process. New creates the websocket service
 * first, then fills one shared environment for the sessions, which takes its registries from that
 * service. Jobs and Routes later hand the finished module's refresh job and websocket endpoint to
 * the host.
 */
#include "realtime/module.h"

#include "cache/caches.h"
#include "cache/tag.h"
#include "entity/permission.h"
#include "frame/cron/cron.h"
#include "frame/http/route_table.h"
#include "frame/redis/redis.h"
#include "realtime/doc_lock.h"
#include "realtime/fresh.h"
#include "sql/client.h"
#include "user/caller_admin.h"

namespace core::realtime {

Result<std::unique_ptr<Module>> Module::New(std::shared_ptr<sql::Client> db, std::shared_ptr<mq::MQ> mq,
                                            std::shared_ptr<Clock> clock, WebsocketOptions options,
                                            SessionDeps sessions) {
  // Read before options is moved into Websocket::New below; the sessions need the same limit.
  const int depth = options.max_json_depth;
  TagLookup tags;
  // Tag lookup needs all three stores. With one absent, tags stays empty, the websocket service
  // gets a null TagFresh and sessions get an empty lookup.
  if (sessions.caches && sessions.redis && sessions.data) {
    tags = [caches = sessions.caches, redis = sessions.redis, data = sessions.data](
               const Ctx& ctx, const std::string& project, const std::string& table, const Json& record,
               const std::string& tag) -> Result<std::shared_ptr<const Json>> {
      return cache::tag::FindLocalCache(ctx, *caches, *redis, *data, project, table, record, tag);
    };
  }
  // db, clock and tags are passed as copies because the session environment still uses them
  // further down.
  auto ws =
      Websocket::New(db, std::move(mq), clock, std::move(options), tags ? std::make_shared<TagFresh>(tags) : nullptr);
  if (!ws) return Fail(ws.error());
  auto env = std::make_shared<SessionEnv>();
  env->auther = std::move(sessions.auther);
  env->root_user = std::move(sessions.root_user);
  env->permissions = std::move(sessions.permissions);
  env->pool = sessions.pool;
  // Sessions register their queues in the very registries the websocket service owns, so both
  // sides must share this one object.
  env->registries = (*ws)->registries();
  env->ticker = std::make_shared<Ticker>();
  // The lock announcements go out on a lane of the pool, started once with the service.
  env->locks = std::make_shared<DocLocks>(env->registries, sessions.pool);
  env->max_json_depth = depth;
  env->clock = clock;
  // Takes the root user from env, since sessions.root_user was moved out above.
  env->admin_check = [callers = user::CallerViewOr(sessions.callers, db, sessions.caches, env->root_user)](
                         const Ctx& ctx, const std::string& project, const std::string& user) -> Result<bool> {
    return user::RootOrAdminOf(callers, ctx, project, user);
  };
  env->tags = std::move(tags);
  // The callback copies the shared pointer, so it must be added before the return moves *ws away.
  if (sessions.final_writes) {
    // At shutdown every queued entry is written, due or not, before the SQL store goes.
    sessions.final_writes->push_back([ws = *ws] { ws->CheckFreshTimeout(true); });
  }
  return std::make_unique<Module>(std::move(*ws), std::move(env), std::move(sessions.scheduler));
}

// Without a scheduler no job is added, and data-point values are not refreshed periodically.
void Module::Jobs(JobList& jobs) {
  if (!scheduler_) return;
  jobs.push_back(Job{"data-point-refresh", [ws = websocket_, scheduler = scheduler_](const Ctx&)
                                               -> Result<std::function<void()>> {
                       auto added = ws->CheckFreshTimeoutTask(*scheduler, "0/1 * * * * ?");
                       if (!added) return Fail(added.error());
                       // The scheduler outlives the clean-up: it is held here.
                       return std::function<void()>([scheduler, remove = std::move(*added)] { remove(); });
                     }});
}

void Module::Routes(http::RouteTable& routes) {
  using http::TokenRule;
  // The handler captures this, so the module must outlive the route table.
  routes.Add({
      // The token step skips "/core/ws": the session checks the URL's token against the URL's project.
      {"GET", "/core/ws/:type", [this](http::Context& c) { api_.ReceiveDataWs(c); }, "WebsocketAPI.ReceiveDataWs",
       "websocket subscription of the given type", TokenRule::kNone, Who::kAnyCaller},
  });
}

}  // namespace core::realtime
