#include <memory>

#include "frame/app/app.h"
#include "frame/app/init.h"
#include "frame/app/injector.h"
#include "frame/auth/auther.h"
#include "frame/auth/http/token_step.h"
#include "frame/auth/token_middleware.h"
#include "frame/config/config.h"
#include "frame/grpc/router.h"
#include "frame/log/log.h"

namespace core::app {

Result<Cleanup> StartComponents(const Ctx& ctx) {
  const auto& c = config::C();

  // 1. Every component.
  auto chain = std::make_shared<CleanupChain>();
  auto inj = BuildInjector(ctx, *chain);
  if (!inj) return Fail(inj.error());
  auto injector = std::make_shared<Injector>(std::move(*inj));

  // 2-3. The token middlewares with their skip lists, built once.
  auto middleware = auth::TokenMiddleware::New(injector->auth, c.App.Root.UserName);
  if (!middleware) return Fail(middleware.error());
  auto token = *middleware;

  // 4. The servers and the registration, in a task of their own.
  HttpBundle http;
  http.router = injector->http_router.get();
  http.middlewares.push_back(auth::HttpTokenMiddleware(token));
  GrpcBundle grpc;
  grpc.token_check = [token](Ctx& call, std::string_view method) { return token->CheckGrpc(call, method); };
  grpc.make_router = [](const grpcserver::UnaryChain&) {
    // Providers join as their subsystems are built; until then each service answers UNIMPLEMENTED.
    return std::make_unique<grpcserver::GrpcRouter>(grpcserver::CoreProviders{});
  };
  auto app_cleanup = InitApp(injector->etcd, c, std::move(http), std::move(grpc));
  if (!app_cleanup) return Fail(app_cleanup.error());

  // 5-9. The background jobs register here as their subsystems are built.

  return Cleanup([injector, chain, app_cleanup = *app_cleanup] {
    app_cleanup();
    chain->RunReverse();
  });
}

}  // namespace core::app
