#include "user/module.h"

#include "frame/grpc/router.h"
#include "frame/http/route_table.h"
#include "user/user_provider.h"

namespace core::user {

Module::Module(std::shared_ptr<const auth::Auther> auther, UserServiceDeps deps)
    : auther_(std::move(auther)),
      permissions_(deps.permissions),
      service_(std::make_shared<UserService>(std::move(deps))),
      user_api_(service_, auther_),
      app_api_(service_, auther_) {}

Module::~Module() = default;

void Module::Routes(http::RouteTable& routes) {
  using http::TokenRule;
  auto bind = [](auto& api, auto op) { return [&api, op](http::Context& c) { (api.*op)(c); }; };
  routes.Add({
      {"GET", "/core/user", bind(user_api_, &UserAPI::Query), "UserAPI.Query", "list users", TokenRule::kRequired},
      {"GET", "/core/user/:id", bind(user_api_, &UserAPI::Get), "UserAPI.Get", "read a user", TokenRule::kRequired},
      {"DELETE", "/core/user/:id", bind(user_api_, &UserAPI::Delete), "UserAPI.Delete", "delete a user",
       TokenRule::kRequired},
      {"DELETE", "/core/app/:id", bind(app_api_, &AppUserAPI::Delete), "AppAPI.Delete", "delete an application user",
       TokenRule::kRequired},
      {"GET", "/core/app/:id", bind(app_api_, &AppUserAPI::Get), "AppAPI.Get", "read an application user",
       TokenRule::kRequired},
      {"GET", "/core/app", bind(app_api_, &AppUserAPI::Query), "AppAPI.Query", "list application users",
       TokenRule::kRequired},
  });
}

Status Module::Providers(grpcserver::ProviderRegistry& providers) {
  user_provider_ = std::make_unique<UserProvider>(providers.Chain(), service_, permissions_, auther_);
  if (auto st = providers.Add<::core::UserService>(user_provider_.get()); !st) return st;
  app_provider_ = std::make_unique<AppProvider>(providers.Chain(), service_, auther_);
  return providers.Add<::core::AppService>(app_provider_.get());
}

}  // namespace core::user
