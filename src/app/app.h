// The server application: tracing, the rate-limit ring, the HTTP and gRPC servers, and the service registration.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "app/run.h"
#include "frame/config/config.h"
#include "frame/grpc/token_check.h"
#include "frame/http/context.h"

namespace core::etcd {
class Client;
}
namespace core::http {
class IRouter;
}
namespace core::grpcserver {
class GrpcRouter;
class UnaryChain;
}  // namespace core::grpcserver

namespace core::app {

struct HttpBundle {
  http::IRouter* router = nullptr;
  std::vector<http::Handler> middlewares;  // run before the routes (the token middleware)
  // Whether the default project has no user yet, so that the start line can name the registration route; null or
  // false leaves it out.
  std::function<bool()> needs_registration;
};

struct GrpcBundle {
  // The token check of the unary chain (and of the streams).
  std::function<Status(Ctx&, std::string_view)> token_check;
  // Who may call each method, after the token check.
  grpcserver::GrpcRightsCheck rights_check;
  // Builds the router once the server's chain exists (providers serve through it); null: no gRPC server.
  std::function<Result<std::unique_ptr<grpcserver::GrpcRouter>>(const grpcserver::UnaryChain&)> make_router;
};

// Builds the servers and the registry and starts the application in a task of its own; returns its clean-up action.
// A failure while starting the servers or registering ends the process with "failed to server: ...".
Result<Cleanup> InitApp(std::shared_ptr<etcd::Client> etcd, const config::Config& conf, HttpBundle http,
                        GrpcBundle grpc);

}  // namespace core::app
