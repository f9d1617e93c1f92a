// Users: the user service over the shared user store, the web front end's routes under "/core/user" and
// "/core/app", the SMS template list under "/core/sms", and UserService and AppService over gRPC.
#pragma once

#include <memory>
#include <string_view>

#include "frame/auth/auther.h"
#include "frame/base/module.h"
#include "user/app_user_api.h"
#include "user/sms_template.h"
#include "user/user_api.h"
#include "user/user_service.h"

namespace core::user {

class UserProvider;
class AppProvider;

class Module final : public core::Module {
 public:
  Module(std::shared_ptr<const auth::Auther> auther, UserServiceDeps deps, SmsOptions sms = {});
  ~Module() override;

  std::string_view Name() const override { return "user"; }
  void Routes(http::RouteTable& routes) override;
  Status Providers(grpcserver::ProviderRegistry& providers) override;

  std::shared_ptr<const UserService> Service() const { return service_; }

 private:
  // Members in dependency order: the service, the handlers, the providers.
  std::shared_ptr<const auth::Auther> auther_;
  std::shared_ptr<const tabledata::PermissionService> permissions_;
  std::shared_ptr<const UserService> service_;
  UserAPI user_api_;
  AppUserAPI app_api_;
  std::shared_ptr<const SmsService> sms_;
  SmsAPI sms_api_;
  std::unique_ptr<UserProvider> user_provider_;  // built once the server's chain exists
  std::unique_ptr<AppProvider> app_provider_;
};

}  // namespace core::user
