// Real-time push: the subscriber registries, the broker consumers that feed them, and the websocket endpoint whose
// sessions register their queues in them.
#pragma once

#include <memory>

#include "frame/base/module.h"
#include "realtime/websocket_api.h"
#include "realtime/websocket_service.h"

namespace core::user {
class CallerView;
}
namespace core::auth {
class Auther;
}
namespace core::cache {
class Caches;
class DataAquisitionClient;
}
namespace core::redis {
class Client;
}
namespace core::cron {
class Scheduler;
}

namespace core::realtime {

// What the websocket sessions need of the rest of the process.
struct SessionDeps {
  std::shared_ptr<const auth::Auther> auther;
  std::string root_user;
  std::shared_ptr<const tabledata::PermissionSource> permissions;
  std::shared_ptr<cache::Caches> caches;  // administrator answers and data-point definitions
  std::shared_ptr<redis::Client> redis;
  std::shared_ptr<cache::DataAquisitionClient> data;
  std::shared_ptr<task::Pool> pool;
  // The once-a-second refresh of data-point values into records runs on it.
  std::shared_ptr<cron::Scheduler> scheduler;
  // Work run at shutdown while the SQL store is still open: the refresh's last run joins it.
  std::shared_ptr<std::vector<std::function<void()>>> final_writes;
  // The caller view the item-level checks ask (null: a view over the store and the caches).
  std::shared_ptr<const user::CallerView> callers;
};

class Module final : public core::Module {
 public:
  Module(std::shared_ptr<Websocket> websocket, std::shared_ptr<const SessionEnv> env,
         std::shared_ptr<cron::Scheduler> scheduler = nullptr)
      : websocket_(std::move(websocket)), api_(std::move(env)), scheduler_(std::move(scheduler)) {}
  // Subscribes the consumers at once: a broker that refuses a subscription stops the start.
  static Result<std::unique_ptr<Module>> New(std::shared_ptr<sql::Client> db, std::shared_ptr<mq::MQ> mq,
                                             std::shared_ptr<Clock> clock, WebsocketOptions options,
                                             SessionDeps sessions);

  std::string_view Name() const override { return "realtime"; }
  void Routes(http::RouteTable& routes) override;
  // The refresh of data-point values into records, every second.
  void Jobs(JobList& jobs) override;

  const std::shared_ptr<Websocket>& websocket() const { return websocket_; }
  const WebsocketAPI& api() const { return api_; }

 private:
  std::shared_ptr<Websocket> websocket_;
  WebsocketAPI api_;
  std::shared_ptr<cron::Scheduler> scheduler_;
};

}  // namespace core::realtime
