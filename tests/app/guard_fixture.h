// The app's route guard over a test's own store, for the tests that serve one module's routes on an engine of their
// own: the token rule and then the right each row declares, decided as in the process, so a refusal a test expects
// of a row's right comes from where the process makes it. A test that includes this links `app`.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/rights_guard.h"
#include "frame/auth/http/caller.h"
#include "frame/grpc/router.h"
#include "frame/grpc/token_check.h"
#include "frame/http/engine.h"
#include "frame/http/route_table.h"
#include "user/caller_view.h"

namespace core::testing {

// `db` holds the project's users and roles; `root_user`: the configured root user name.
inline http::RouteGuard RightsGuardOf(std::shared_ptr<const auth::Auther> auther, std::shared_ptr<sql::Client> db,
                                      std::string root_user = "root") {
  auto guard = std::make_shared<const app::RightsGuard>(
      auther, std::make_shared<const user::CallerView>(std::move(db), nullptr, nullptr, nullptr, std::move(root_user)));
  return app::RightsGuard::Http(std::move(guard), auth::TokenRuleGuard(std::move(auther)));
}

// One handler behind the guard as a row of `who` would have it.
inline http::Handler Guarded(const http::RouteGuard& guard, Who who, http::Handler h) {
  const http::RouteRow row{"TEST", "/test", {}, "Test.Guarded", "", http::TokenRule::kRequired, Right{who}};
  return guard(row, std::move(h));
}

// The gRPC rights check of a test's own server, over the registry `registry` answers once the providers are added.
inline grpcserver::GrpcRightsCheck GrpcRightsOf(std::shared_ptr<const auth::Auther> auther,
                                                std::shared_ptr<sql::Client> db,
                                                std::function<const grpcserver::ProviderRegistry*()> registry,
                                                std::string root_user = "root") {
  auto guard = std::make_shared<const app::RightsGuard>(
      std::move(auther),
      std::make_shared<const user::CallerView>(std::move(db), nullptr, nullptr, nullptr, std::move(root_user)));
  return [guard, registry = std::move(registry)](Ctx& ctx, std::string_view method,
                                                 const google::protobuf::Message* request) -> Status {
    const grpcserver::ProviderRegistry* r = registry();
    if (r == nullptr) return Fail(errs::NoPerm());
    return guard->Grpc(ctx, method, request, *r);
  };
}

// A module's routes in the given groups on a new engine behind the guard; the test fails where the table does not
// register.
template <class M>
std::unique_ptr<http::Engine> ServeGuardedRoutes(M& module, std::shared_ptr<const auth::Auther> auther,
                                                 std::shared_ptr<sql::Client> db, std::vector<std::string> groups,
                                                 std::string root_user = "root") {
  http::RouteTable table(std::move(groups));
  module.Routes(table);
  auto engine = std::make_unique<http::Engine>("test");
  auto st = table.Register(*engine, RightsGuardOf(std::move(auther), std::move(db), std::move(root_user)));
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  return engine;
}

}  // namespace core::testing
