#include "user/module.h"

#include "frame/grpc/router.h"
#include "frame/http/route_table.h"
#include "user/user_provider.h"

namespace core::user {

Module::Module(std::shared_ptr<const auth::Auther> auther, UserServiceDeps deps, SmsOptions sms)
    : auther_(std::move(auther)),
      permissions_(deps.permissions),
      service_(std::make_shared<UserService>(deps)),
      user_api_(service_, auther_),
      app_api_(service_, auther_),
      sms_(std::make_shared<SmsService>(deps.db, sms)),
      sms_api_(sms_) {}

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
      {"POST", "/core/user", bind(user_api_, &UserAPI::Create), "UserAPI.Create", "create a user", TokenRule::kRequired},
      {"PATCH", "/core/user/:id", bind(user_api_, &UserAPI::Update), "UserAPI.Update", "update a user",
       TokenRule::kRequired},
      {"PUT", "/core/user/:id", bind(user_api_, &UserAPI::Replace), "UserAPI.Replace", "replace a user",
       TokenRule::kRequired},
      {"POST", "/core/user/changepwd", bind(user_api_, &UserAPI::UpdateCurrentUserPassword),
       "UserAPI.UpdateCurrentUserPassword", "change the caller's password", TokenRule::kRequired},
      {"POST", "/core/user/check", bind(user_api_, &UserAPI::CheckUser), "UserAPI.CheckUser",
       "check a user name and password", TokenRule::kOptional},
      {"POST", "/core/app", bind(app_api_, &AppUserAPI::Create), "AppAPI.Create", "create an application user",
       TokenRule::kRequired},
      {"PATCH", "/core/app/:id", bind(app_api_, &AppUserAPI::Update), "AppAPI.Update", "update an application user",
       TokenRule::kRequired},
      {"PUT", "/core/app/:id", bind(app_api_, &AppUserAPI::Replace), "AppAPI.Replace", "replace an application user",
       TokenRule::kRequired},
      // "/core/sms" is on the token step's skip list: the list answers without a token.
      {"GET", "/core/sms/template", [this](http::Context& c) { sms_api_.GetTemplate(c); }, "SmsAPI.GetTemplate",
       "SMS message templates", TokenRule::kNone},
  });
}

Status Module::Providers(grpcserver::ProviderRegistry& providers) {
  user_provider_ = std::make_unique<UserProvider>(providers.Chain(), service_, permissions_, auther_);
  if (auto st = providers.Add<::core::UserService>(user_provider_.get()); !st) return st;
  app_provider_ = std::make_unique<AppProvider>(providers.Chain(), service_, auther_);
  return providers.Add<::core::AppService>(app_provider_.get());
}

}  // namespace core::user
