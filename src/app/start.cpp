#include <chrono>
#include <memory>

#include "app/app.h"
#include "app/init.h"
#include "app/injector.h"
#include "app/modules.h"
#include "app/rights_guard.h"
#include "app/routes.h"
#include "entity/user.h"
#include "frame/auth/auther.h"
#include "frame/auth/http/token_step.h"
#include "frame/auth/token_middleware.h"
#include "frame/config/config.h"
#include "frame/grpc/router.h"
#include "frame/log/log.h"
#include "sql/client.h"
#include "sql/store.h"

namespace core::app {

Result<Cleanup> StartComponents(const Ctx& ctx) {
  const auto& c = config::C();

  // Every component.
  auto chain = std::make_shared<CleanupChain>();
  auto inj = BuildInjector(ctx, *chain);
  if (!inj) return Fail(inj.error());
  auto injector = std::make_shared<Injector>(std::move(*inj));

  // 2-3. The token middlewares with their skip lists, built once.
  auto middleware = auth::TokenMiddleware::New(injector->auth, c.App.Root.UserName);
  if (!middleware) return Fail(middleware.error());
  auto token = *middleware;

  // The servers and the registration, in a task of their own.
  HttpBundle http;
  http.router = injector->http_router.get();
  http.middlewares.push_back(auth::HttpTokenMiddleware(token));
  http.needs_registration = [db = injector->db] {
    if (!db) return false;
    Ctx ctx;
    ctx = ctx.WithTimeout(std::chrono::seconds(5));
    // A project not registered yet has no user table: asked first, so that a fresh start logs no failed statement.
    if (auto* store = dynamic_cast<sql::Store*>(db.get())) {
      auto exists = store->TableExists(ctx, "default", entity::User::TableName());
      if (!exists) return false;
      if (!*exists) return true;
    }
    static const sql::TableModel user_model = entity::User::Model();
    auto users = db->Count(ctx, "default", entity::User::TableName(), {}, &user_model);
    return users && *users == 0;
  };
  GrpcBundle grpc;
  grpc.token_check = [token](Ctx& call, std::string_view method) { return token->CheckGrpc(call, method); };
  // The providers' declared rights; the registry exists before the server takes its first call.
  grpc.rights_check = [injector](Ctx& call, std::string_view method, const google::protobuf::Message* request) {
    if (!injector->grpc_providers || !injector->rights) return Status(Fail(errs::NoPerm()));
    return injector->rights->Grpc(call, method, request, *injector->grpc_providers);
  };
  // The modules add their providers; a core service without one answers UNIMPLEMENTED.
  grpc.make_router = [injector](const grpcserver::UnaryChain& chain)
      -> Result<std::unique_ptr<grpcserver::GrpcRouter>> {
    injector->grpc_providers = std::make_shared<grpcserver::ProviderRegistry>(chain);
    for (const auto& m : injector->modules->All()) {
      if (auto st = m->Providers(*injector->grpc_providers); !st) return Fail(st.error());
    }
    return std::make_unique<grpcserver::GrpcRouter>(*injector->grpc_providers);
  };
  auto app_cleanup = InitApp(injector->etcd, c, std::move(http), std::move(grpc));
  if (!app_cleanup) return Fail(app_cleanup.error());

  // 5-9. The modules' background jobs, in module order; a failing required job stops the start.
  JobList jobs;
  for (const auto& m : injector->modules->All()) m->Jobs(jobs);
  auto job_cleanups = std::make_shared<std::vector<Cleanup>>();
  for (auto& job : jobs) {
    auto started = job.start(ctx);
    if (!started) {
      if (job.required) return Fail(started.error());
      log::WithContext(ctx).Error("启动后台任务[{}]失败: {}", job.name, started.error().Text());
      continue;
    }
    if (*started) job_cleanups->push_back(std::move(*started));
  }

  return Cleanup([injector, chain, job_cleanups, app_cleanup = *app_cleanup] {
    app_cleanup();
    chain->RunReverse();
    for (auto it = job_cleanups->rbegin(); it != job_cleanups->rend(); ++it) (*it)();
  });
}

}  // namespace core::app
