#include "realtime/module.h"

#include "cache/caches.h"
#include "cache/tag.h"
#include "entity/permission.h"
#include "frame/http/route_table.h"
#include "frame/redis/redis.h"
#include "sql/client.h"

namespace core::realtime {

Result<std::unique_ptr<Module>> Module::New(std::shared_ptr<sql::Client> db, std::shared_ptr<mq::MQ> mq,
                                            std::shared_ptr<Clock> clock, WebsocketOptions options,
                                            SessionDeps sessions) {
  const int depth = options.max_json_depth;
  auto ws = Websocket::New(db, std::move(mq), std::move(clock), std::move(options));
  if (!ws) return Fail(ws.error());
  auto env = std::make_shared<SessionEnv>();
  env->auther = std::move(sessions.auther);
  env->root_user = std::move(sessions.root_user);
  env->permissions = std::move(sessions.permissions);
  env->pool = std::move(sessions.pool);
  env->registries = (*ws)->registries();
  env->ticker = std::make_shared<Ticker>();
  env->max_json_depth = depth;
  env->admin_check = [db, caches = sessions.caches](const Ctx& ctx, const std::string& project,
                                                    const std::string& user) -> Result<bool> {
    if (!db) return Fail(Errorf("数据库不可用"));
    auto check = [&] { return entity::AdminRoleCheck(ctx, *db, project, user); };
    if (!caches) return check();
    return caches->admin_checks.Get(project, user, check);
  };
  if (sessions.caches && sessions.redis && sessions.data) {
    env->tags = [caches = sessions.caches, redis = sessions.redis, data = sessions.data](
                    const Ctx& ctx, const std::string& project, const std::string& table, const Json& record,
                    const std::string& tag) -> Result<std::shared_ptr<const Json>> {
      return cache::tag::FindLocalCache(ctx, *caches, *redis, *data, project, table, record, tag);
    };
  }
  return std::make_unique<Module>(std::move(*ws), std::move(env));
}

void Module::Routes(http::RouteTable& routes) {
  using http::TokenRule;
  routes.Add({
      // The token step skips "/core/ws": the session checks the URL's token against the URL's project.
      {"GET", "/core/ws/:type", [this](http::Context& c) { api_.ReceiveDataWs(c); }, "WebsocketAPI.ReceiveDataWs",
       "websocket subscription of the given type", TokenRule::kNone},
  });
}

}  // namespace core::realtime
