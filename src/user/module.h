// Users: the user service over the shared user store, the web front end's routes under "/core/user" and
// "/core/app", the SMS template list under "/core/sms", and UserService and AppService over gRPC.
#pragma once

#include <memory>
#include <string_view>

#include "backup/source_list.h"
#include "frame/auth/auther.h"
#include "frame/base/module.h"
#include "user/app_user_api.h"
#include "user/outside_http.h"
#include "user/outside_ids_impl.h"
#include "user/sms_template.h"
#include "user/sms_template_api.h"
#include "user/user_api.h"
#include "user/user_service.h"
#include "user/wechat_api.h"
#include "user/wechat_official.h"

namespace core::auth {
class AuthService;
}

namespace core::user {

class UserProvider;
class AppProvider;

// The outside services of the user bindings: the settings they read, their addresses and time limit, the WeChat
// callback token and the SMS template list.
struct OutsideDeps {
  std::shared_ptr<const settings::SettingStore> settings;
  // null: the project's SMS account through the cloud service, with these options
  std::shared_ptr<const SmsTemplates> sms;
  SmsOptions sms_options;
  OutsideHttpOptions http;
  std::string dingtalk_address;  // empty: the public addresses
  std::string wechatee_address;
  std::string wechat_address;
  std::string wechat_token;  // empty: every WeChat callback is refused
};

class Module final : public core::Module, public backup::SourceModule {
 public:
  // `app_login`: the application login that AppService/GetToken runs (null: GetToken answers it is not available).
  Module(std::shared_ptr<const auth::Auther> auther, UserServiceDeps deps, OutsideDeps outside = {},
         std::shared_ptr<const auth::AuthService> app_login = nullptr);
  ~Module() override;

  std::string_view Name() const override { return "user"; }
  void Routes(http::RouteTable& routes) override;
  Status Providers(grpcserver::ProviderRegistry& providers) override;
  void BackupSources(backup::SourceList& sources) override;

  std::shared_ptr<const UserService> Service() const { return service_; }
  // The DingTalk and WeChat Work user-id lookups of the user writes.
  std::shared_ptr<const OutsideUserIds> OutsideIds() const { return directory_; }

 private:
  // Members in dependency order: the outside services, the service, the handlers, the providers.
  std::shared_ptr<const auth::Auther> auther_;
  std::shared_ptr<const auth::AuthService> app_login_;
  std::shared_ptr<const tabledata::PermissionService> permissions_;
  std::shared_ptr<const OutsideHttp> http_;
  std::shared_ptr<const OutsideDirectory> directory_;
  std::shared_ptr<const WeChat> wechat_;
  std::shared_ptr<const UserService> service_;
  UserAPI user_api_;
  AppUserAPI app_api_;
  WeChatAPI wechat_api_;
  SmsAPI sms_api_;
  std::unique_ptr<UserProvider> user_provider_;  // built once the server's chain exists
  std::unique_ptr<AppProvider> app_provider_;
};

}  // namespace core::user
