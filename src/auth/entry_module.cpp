#include "auth/entry_module.h"

#include "frame/http/route_table.h"

namespace core::auth {
namespace {

RegisterDeps RegisterDepsOf(const EntryDeps& d) {
  RegisterDeps r;
  r.db = d.db;
  r.auther = d.auther;
  r.redis = d.redis;
  r.users = d.users;
  r.roles = d.roles;
  r.settings = d.settings;
  r.log = d.log;
  r.root_user = d.root_user;
  r.warningkind = d.warningkind;
  r.app_key = d.app_key;
  r.app_secret = d.app_secret;
  r.clock = d.clock;
  return r;
}

std::shared_ptr<const LoginDashboardReader> DashboardsOf(const EntryDeps& d) {
  return d.dashboards;
}

ShareDeps ShareDepsOf(const EntryDeps& d) {
  ShareDeps s;
  s.db = d.db;
  s.callers = d.callers;
  s.redis = d.redis;
  s.caches = d.caches;
  s.users = d.users;
  s.tables = d.tables;
  s.permissions = d.permissions;
  s.login = d.login;
  s.dashboards = DashboardsOf(d);
  s.create_user = d.create_user;
  s.log = d.log;
  s.mq = d.mq;
  s.root_user = d.root_user;
  s.clock = d.clock;
  return s;
}

}  // namespace

EntryModule::EntryModule(EntryDeps deps)
    : register_service_(std::make_shared<RegisterService>(RegisterDepsOf(deps))),
      profile_service_(std::make_shared<ProfileService>(
          ProfileDeps{deps.db, deps.redis, deps.users, deps.permissions, deps.root_user})),
      login_page_service_(std::make_shared<LoginPageService>(
          LoginPageDeps{deps.settings, DashboardsOf(deps), deps.points})),
      share_service_(std::make_shared<ShareService>(ShareDepsOf(deps))),
      portal_service_(std::make_shared<PortalService>(
          PortalDeps{deps.projects, deps.users, deps.login, deps.root_user})),
      register_api_(register_service_),
      profile_api_(profile_service_, deps.auther),
      login_page_api_(login_page_service_),
      share_api_(share_service_, deps.auther),
      portal_api_(portal_service_, deps.auther) {}

EntryModule::~EntryModule() = default;

void EntryModule::Routes(http::RouteTable& routes) {
  using http::TokenRule;
  auto bind = [](auto& api, auto op) { return [&api, op](http::Context& c) { (api.*op)(c); }; };
  routes.Add({
      {"POST", "/core/register/admin", bind(register_api_, &RegisterAPI::RegisterAdmin), "UserAPI.RegisterAdmin",
       "register the first administrator of a project", TokenRule::kNone, Who::kAnyCaller},
      {"POST", "/core/auth/project/token", bind(portal_api_, &PortalAPI::GetProjectTokenFromSpm),
       "AuthAPI.GetProjectTokenFromSpm", "project token for a platform-level token", TokenRule::kOptional,
       Who::kAnyCaller},
      {"POST", "/core/auth/shareDashboard/:id", bind(share_api_, &ShareAPI::ShareDashboardByID),
       "AuthAPI.ShareDashboardByID", "share a dashboard", TokenRule::kRequired, Who::kAnyCaller},
      {"GET", "/core/auth/user", bind(profile_api_, &ProfileAPI::GetCurrentUserInfo), "AuthAPI.GetCurrentUserInfo",
       "permission context of the caller", TokenRule::kNone, Who::kAnyCaller},
      {"PUT", "/core/auth/user", bind(profile_api_, &ProfileAPI::ModifyCurrentUserInfo),
       "AuthAPI.ModifyCurrentUserInfo", "change some fields of the caller", TokenRule::kNone, Who::kAnyCaller},
      {"GET", "/core/auth/tag", bind(login_page_api_, &LoginPageAPI::GetModelNodeTagSum), "AuthAPI.GetModelNodeTagSum",
       "counts of models, assets and data points", TokenRule::kNone, Who::kAnyCaller},
      {"GET", "/core/auth/login/dashboard", bind(login_page_api_, &LoginPageAPI::LoginDashboard),
       "AuthAPI.LoginDashboard", "login and logout pages of the project", TokenRule::kNone, Who::kAnyCaller},
      {"POST", "/core/auth/share/:id", bind(share_api_, &ShareAPI::ShareByID), "AuthAPI.ShareByID", "share-link login",
       TokenRule::kRequired, Who::kAnyCaller},
      {"GET", "/core/auth/i18n", bind(login_page_api_, &LoginPageAPI::GetI18NTemplate), "AuthAPI.GetI18NTemplate",
       "interface languages", TokenRule::kOptional, Who::kAnyCaller},
  });
}

}  // namespace core::auth
