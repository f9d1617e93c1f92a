// The ways into a project that build on the login: the first registration of a project, share links, the current
// user's own profile, sign-on from the platform portal, and the data of the login page. The module owns their
// services and handlers and adds their route rows under "/core/register" and "/core/auth".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "auth/entry_login.h"
#include "auth/login_page_api.h"
#include "auth/portal_api.h"
#include "auth/profile_api.h"
#include "auth/register_api.h"
#include "auth/share_api.h"
#include "frame/auth/auther.h"
#include "frame/base/clock.h"
#include "frame/base/module.h"

namespace core::user {
class CallerView;
}
namespace core::cache {
class Caches;
}
namespace core::mq {
class MQ;
}
namespace core::schema {
class TableSchemaStore;
}

namespace core::auth {

struct EntryDeps {
  std::shared_ptr<const Auther> auther;
  std::shared_ptr<sql::Client> db;
  std::shared_ptr<redis::Client> redis;
  std::shared_ptr<cache::Caches> caches;
  std::shared_ptr<mq::MQ> mq;
  std::shared_ptr<const user::UserStore> users;
  std::shared_ptr<const RoleStore> roles;
  std::shared_ptr<const settings::SettingStore> settings;
  std::shared_ptr<const schema::TableSchemaStore> tables;
  std::shared_ptr<const tabledata::PermissionService> permissions;
  std::shared_ptr<const tabledata::PointCountService> points;
  std::shared_ptr<const oplog::Log> log;
  std::shared_ptr<const EntryLogin> login;                  // the login: token issue, login result
  std::shared_ptr<const LoginDashboardReader> dashboards;   // null: a page or share that names a dashboard fails clearly
  std::shared_ptr<const ProjectList> projects;              // the deployment's project list (portal sign-on)
  ShareUserCreate create_user;                              // the user service's creation (dashboard shares)
  std::string root_user;                                    // Root.UserName
  std::string warningkind;                                  // Warningkind
  std::string app_key;                                      // API.ak
  std::string app_secret;                                   // API.sk
  // The caller view the item-level checks ask (null: a view over the store and the caches).
  std::shared_ptr<const user::CallerView> callers;
  std::shared_ptr<Clock> clock;  // required: the registrations' and the share links' present
};

class EntryModule final : public core::Module {
 public:
  explicit EntryModule(EntryDeps deps);
  ~EntryModule() override;

  std::string_view Name() const override { return "auth_entry"; }
  void Routes(http::RouteTable& routes) override;

  const std::shared_ptr<RegisterService>& register_service() const { return register_service_; }

 private:
  // Members in dependency order: services, then handlers.
  std::shared_ptr<RegisterService> register_service_;
  std::shared_ptr<ProfileService> profile_service_;
  std::shared_ptr<LoginPageService> login_page_service_;
  std::shared_ptr<ShareService> share_service_;
  std::shared_ptr<PortalService> portal_service_;
  RegisterAPI register_api_;
  ProfileAPI profile_api_;
  LoginPageAPI login_page_api_;
  ShareAPI share_api_;
  PortalAPI portal_api_;
};

}  // namespace core::auth
