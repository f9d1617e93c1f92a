// A module's gRPC providers on a server of the test's own, behind the app's token step, and the call contexts of a
// user in a project.
#pragma once

#include <gtest/gtest.h>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/core.grpc.pb.h"
#include "frame/auth/token_middleware.h"
#include "frame/grpc/router.h"
#include "frame/grpc/server.h"
#include "system/endpoint_fixture.h"

namespace core::system::testing {

struct ServedGrpc {
  std::unique_ptr<grpcserver::GrpcServer> server;
  std::unique_ptr<grpcserver::ProviderRegistry> registry;
  std::unique_ptr<grpcserver::GrpcRouter> router;
  std::shared_ptr<grpc::Channel> channel;
  // The app's rights check over the declared rights (app::RightsGuard::Grpc), when set before Start; empty: none.
  std::function<Status(Ctx&, std::string_view, const google::protobuf::Message*, const grpcserver::ProviderRegistry&)>
      rights;

  // Serves the module's providers; with `locales`, failures answer as the envelope with status false and the code,
  // as in the app. Call it under ASSERT_NO_FATAL_FAILURE.
  template <class M>
  void Start(M& module, const std::shared_ptr<auth::JWTAuth>& auther, const std::string& root_user,
             bool locales = true) {
    auto middleware = auth::TokenMiddleware::New(auther, root_user);
    ASSERT_TRUE(middleware.has_value());
    grpcserver::ServerOptions o;
    o.host = "127.0.0.1";
    if (locales) o.locale_dir = std::string(CORE_SOURCE_DIR) + "/configs/locales";
    o.token_check = [m = *middleware](Ctx& c, std::string_view method) { return m->CheckGrpc(c, method); };
    if (rights) {
      o.rights_check = [this](Ctx& c, std::string_view method, const google::protobuf::Message* request) {
        return rights(c, method, request, *registry);
      };
    }
    auto created = grpcserver::GrpcServer::Create(o);
    ASSERT_TRUE(created.has_value()) << created.error().Text();
    server = std::move(*created);
    registry = std::make_unique<grpcserver::ProviderRegistry>(server->Chain());
    ASSERT_TRUE(module.Providers(*registry).has_value());
    router = std::make_unique<grpcserver::GrpcRouter>(*registry);
    ASSERT_TRUE(server->Start(*router).has_value());
    channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server->Port()), grpc::InsecureChannelCredentials());
  }
  void Stop() {
    if (server) server->Stop();
  }
  ~ServedGrpc() { Stop(); }
};

// A call context with a deadline, the project and, where a user is named, the user's token.
inline std::unique_ptr<grpc::ClientContext> GrpcContext(const auth::Auther& a, const std::string& project,
                                                        const std::string& user) {
  auto c = std::make_unique<grpc::ClientContext>();
  c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  c->AddMetadata("x-request-project", project);
  if (!user.empty()) c->AddMetadata("authorization", TokenFor(a, project, user));
  return c;
}

}  // namespace core::system::testing
