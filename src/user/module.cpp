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

}  // namespace

Module::Module(std::shared_ptr<const auth::Auther> auther, UserServiceDeps deps, OutsideDeps outside)
    : auther_(std::move(auther)),
      permissions_(deps.permissions),
      http_(std::make_shared<OutsideHttp>(outside.http)),
      directory_(Directory(deps, outside, http_)),
      wechat_(Wechat(deps, outside, http_)),
      service_(std::make_shared<UserService>(std::move(deps))),
      user_api_(service_, auther_),
      app_api_(service_, auther_),
      wechat_api_(wechat_, auther_),
      sms_api_(outside.sms, auther_) {}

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
  // WeChat's callbacks are signed with the callback token, not with a user token; the QR code checks the caller's
  // token itself, and the template lists come before any login.
  http::RouteRow event{"POST",
                       "/core/wechat",
                       bind(wechat_api_, &WeChatAPI::ProcessEvent),
                       "WeChatAPI.ProcessEvent",
                       "event callbacks of the official account",
                       TokenRule::kNone};
  event.body_limit = kWechatEventBodyLimit;
  routes.Add({
      std::move(event),
      {"GET", "/core/wechat", bind(wechat_api_, &WeChatAPI::ProcessSignature), "WeChatAPI.ProcessSignature",
       "signature check of the official account's callbacks", TokenRule::kNone},
      {"POST", "/core/wechat/qrcode", bind(wechat_api_, &WeChatAPI::GenerateQRCodeWithUserID),
       "WeChatAPI.GenerateQRCodeWithUserID", "QR code that carries a user id", TokenRule::kNone},
      {"GET", "/core/wechat/template", bind(wechat_api_, &WeChatAPI::GetTemplate), "WeChatAPI.GetTemplate",
       "message templates of the official account", TokenRule::kNone},
      {"GET", "/core/sms/template", bind(sms_api_, &SmsAPI::GetTemplate), "SmsAPI.GetTemplate", "SMS message templates",
       TokenRule::kNone},
  });
}

Status Module::Providers(grpcserver::ProviderRegistry& providers) {
  user_provider_ = std::make_unique<UserProvider>(providers.Chain(), service_, permissions_, auther_);
  if (auto st = providers.Add<::core::UserService>(user_provider_.get()); !st) return st;
  app_provider_ = std::make_unique<AppProvider>(providers.Chain(), service_, auther_);
  return providers.Add<::core::AppService>(app_provider_.get());
}

}  // namespace core::user
