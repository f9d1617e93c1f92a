#include "user/module.h"

#include "frame/grpc/router.h"
#include "frame/http/route_table.h"
#include "user/user_provider.h"

namespace core::user {

namespace {

std::shared_ptr<const OutsideDirectory> Directory(const UserServiceDeps& deps, const OutsideDeps& outside,
                                                  std::shared_ptr<const OutsideHttp> http) {
  OutsideDirectoryDeps d;
  d.settings = outside.settings;
  d.redis = deps.redis;
  d.http = std::move(http);
  d.dingtalk_address = outside.dingtalk_address;
  d.wechatee_address = outside.wechatee_address;
  return std::make_shared<OutsideDirectory>(std::move(d));
}

std::shared_ptr<const WeChat> Wechat(const UserServiceDeps& deps, const OutsideDeps& outside,
                                     std::shared_ptr<const OutsideHttp> http) {
  WeChatDeps d;
  d.users = deps.users;
  d.settings = outside.settings;
  d.db = deps.db;
  d.redis = deps.redis;
  d.http = std::move(http);
  d.address = outside.wechat_address;
  d.callback_token = outside.wechat_token;
  return std::make_shared<WeChat>(std::move(d));
}

// The user writes look the DingTalk and WeChat Work ids up through the module's directory.
// A deleted user's tokens are revoked through the authenticator.
UserServiceDeps WithRevoker(UserServiceDeps deps, std::shared_ptr<const auth::Auther> auther) {
  deps.auther = std::move(auther);
  return deps;
}

UserServiceDeps WithOutsideIds(UserServiceDeps deps, std::shared_ptr<const OutsideUserIds> ids) {
  if (!deps.outside_ids) deps.outside_ids = std::move(ids);
  return deps;
}

std::shared_ptr<const SmsTemplates> Sms(const UserServiceDeps& deps, const OutsideDeps& outside) {
  if (outside.sms) return outside.sms;
  return std::make_shared<SmsService>(deps.db, deps.clock, outside.sms_options);
}

}  // namespace

Module::Module(std::shared_ptr<const auth::Auther> auther, UserServiceDeps deps, OutsideDeps outside,
               std::shared_ptr<const auth::AuthService> app_login)
    : auther_(std::move(auther)),
      app_login_(std::move(app_login)),
      permissions_(deps.permissions),
      http_(std::make_shared<OutsideHttp>(outside.http)),
      directory_(Directory(deps, outside, http_)),
      wechat_(Wechat(deps, outside, http_)),
      service_(std::make_shared<UserService>(WithOutsideIds(WithRevoker(deps, auther_), directory_))),
      user_api_(service_, auther_, app_login_),
      app_api_(service_, auther_),
      wechat_api_(wechat_, auther_),
      sms_api_(Sms(deps, outside), auther_) {}

Module::~Module() = default;

void Module::Routes(http::RouteTable& routes) {
  using http::TokenRule;
  auto bind = [](auto& api, auto op) { return [&api, op](http::Context& c) { (api.*op)(c); }; };
  routes.Add({
      {"GET", "/core/user", bind(user_api_, &UserAPI::Query), "UserAPI.Query", "list users", TokenRule::kRequired,
       Who::kAnyCaller},
      {"GET", "/core/user/:id", bind(user_api_, &UserAPI::Get), "UserAPI.Get", "read a user", TokenRule::kRequired,
       Who::kAnyCaller},
      {"DELETE", "/core/user/:id", bind(user_api_, &UserAPI::Delete), "UserAPI.Delete", "delete a user",
       TokenRule::kRequired, Who::kSelfOrAdmin},
      {"DELETE", "/core/app/:id", bind(app_api_, &AppUserAPI::Delete), "AppAPI.Delete", "delete an application user",
       TokenRule::kRequired, Who::kAdmins},
      {"GET", "/core/app/:id", bind(app_api_, &AppUserAPI::Get), "AppAPI.Get", "read an application user",
       TokenRule::kRequired, Who::kAnyCaller},
      {"GET", "/core/app", bind(app_api_, &AppUserAPI::Query), "AppAPI.Query", "list application users",
       TokenRule::kRequired, Who::kAnyCaller},
      {"POST", "/core/user", bind(user_api_, &UserAPI::Create), "UserAPI.Create", "create a user", TokenRule::kRequired,
       Who::kAnyCaller},
      // Besides the caller on his own row and administrators, the one who asked for a pending request withdraws it
      // here: who may write the row is decided by the user service with the row in hand.
      {"PATCH", "/core/user/:id", bind(user_api_, &UserAPI::Update), "UserAPI.Update", "update a user",
       TokenRule::kRequired, Who::kAnyCaller},
      {"PUT", "/core/user/:id", bind(user_api_, &UserAPI::Replace), "UserAPI.Replace", "replace a user",
       TokenRule::kRequired, Who::kSelfOrAdmin},
      {"POST", "/core/user/changepwd", bind(user_api_, &UserAPI::UpdateCurrentUserPassword),
       "UserAPI.UpdateCurrentUserPassword", "change the caller's password", TokenRule::kRequired, Who::kAnyCaller},
      {"POST", "/core/user/check", bind(user_api_, &UserAPI::CheckUser), "UserAPI.CheckUser",
       "check a user name and password", TokenRule::kOptional, Who::kAnyCaller},
      {"POST", "/core/app", bind(app_api_, &AppUserAPI::Create), "AppAPI.Create", "create an application user",
       TokenRule::kRequired, Who::kAdmins},
      {"PATCH", "/core/app/:id", bind(app_api_, &AppUserAPI::Update), "AppAPI.Update", "update an application user",
       TokenRule::kRequired, Who::kAdmins},
      {"PUT", "/core/app/:id", bind(app_api_, &AppUserAPI::Replace), "AppAPI.Replace", "replace an application user",
       TokenRule::kRequired, Who::kAdmins},
  });
  // WeChat's callbacks are signed with the callback token, not with a user token; the QR code checks the caller's
  // token itself, and the template lists come before any login.
  http::RouteRow event{"POST",
                       "/core/wechat",
                       bind(wechat_api_, &WeChatAPI::ProcessEvent),
                       "WeChatAPI.ProcessEvent",
                       "event callbacks of the official account",
                       TokenRule::kNone,
                       Who::kAnyCaller};
  event.body_limit = kWechatEventBodyLimit;
  routes.Add({
      std::move(event),
      {"GET", "/core/wechat", bind(wechat_api_, &WeChatAPI::ProcessSignature), "WeChatAPI.ProcessSignature",
       "signature check of the official account's callbacks", TokenRule::kNone, Who::kAnyCaller},
      {"POST", "/core/wechat/qrcode", bind(wechat_api_, &WeChatAPI::GenerateQRCodeWithUserID),
       "WeChatAPI.GenerateQRCodeWithUserID", "QR code that carries a user id", TokenRule::kNone, Who::kAnyCaller},
      {"GET", "/core/wechat/template", bind(wechat_api_, &WeChatAPI::GetTemplate), "WeChatAPI.GetTemplate",
       "message templates of the official account", TokenRule::kNone, Who::kAnyCaller},
      {"GET", "/core/sms/template", bind(sms_api_, &SmsAPI::GetTemplate), "SmsAPI.GetTemplate", "SMS message templates",
       TokenRule::kNone, Who::kAnyCaller},
  });
}

Status Module::Providers(grpcserver::ProviderRegistry& providers) {
  user_provider_ = std::make_unique<UserProvider>(providers.Chain(), service_, permissions_, auther_);
  const grpcserver::ProviderRegistry::MethodRights user_rights = {{"Query", Who::kAnyCaller},
                                                                  {"Get", Who::kAnyCaller},
                                                                  {"Delete", Who::kSelfOrAdmin},
                                                                  {"Update", Who::kSelfOrAdmin},
                                                                  {"Replace", Who::kSelfOrAdmin},
                                                                  {"Create", Who::kAnyCaller},
                                                                  {"GetCurrentUserInfo", Who::kAnyCaller}};
  if (auto st = providers.Add<::core::UserService>(user_provider_.get(), user_rights); !st) return st;
  app_provider_ = std::make_unique<AppProvider>(providers.Chain(), service_, auther_, app_login_);
  return providers.Add<::core::AppService>(
      app_provider_.get(), {{"GetToken", Who::kAnyCaller}, {"Query", Who::kAnyCaller}, {"Get", Who::kAnyCaller}});
}

}  // namespace core::user
