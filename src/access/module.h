// The access resources of a project: OAuth client applications, safe zones and the records of refused API calls.
// The module owns their stores, services and handlers and adds their route rows. Every handler checks the caller's
// token itself, so a request without one is answered with the authenticator's refusal (401 / 100010002).
#pragma once

#include <memory>
#include <string>

#include "access/api_permission_api.h"
#include "access/api_permission_service.h"
#include "access/api_permission_store.h"
#include "access/oauth_app_api.h"
#include "access/oauth_app_service.h"
#include "access/oauth_app_store.h"
#include "access/safe_zone_api.h"
#include "access/safe_zone_service.h"
#include "access/safe_zone_store.h"
#include "backup/source_list.h"
#include "frame/base/module.h"

namespace core::sql {
class Client;
}
namespace core::user {
class CallerView;
class UserStore;
}

namespace core::access {

class Module final : public core::Module, public backup::SourceModule {
 public:
  // `users` reads the user of a single refused-call record (null: the module reads it with a user store of its own
  // on `db`). `root_user` (Root.UserName) reads the OAuth client secrets beside the administrators; `callers` is the
  // caller view that question is asked of (null: one over `db`).
  Module(std::shared_ptr<const auth::Auther> auther, std::shared_ptr<sql::Client> db,
         std::shared_ptr<const user::UserStore> users = nullptr, std::string root_user = {},
         std::shared_ptr<const user::CallerView> callers = nullptr);

  std::string_view Name() const override { return "access"; }
  void Routes(http::RouteTable& routes) override;
  void BackupSources(backup::SourceList& sources) override;

  // The services the project backup and set-up call in process.
  const std::shared_ptr<OauthAppService>& oauth_app_service() const { return oauth_app_service_; }
  const std::shared_ptr<SafeZoneService>& safe_zone_service() const { return safe_zone_service_; }

 private:
  // Members in dependency order: stores, services, handlers.
  std::shared_ptr<OauthAppStore> oauth_app_store_;
  std::shared_ptr<SafeZoneStore> safe_zone_store_;
  std::shared_ptr<APIPermissionStore> api_permission_store_;
  std::shared_ptr<OauthAppService> oauth_app_service_;
  std::shared_ptr<SafeZoneService> safe_zone_service_;
  std::shared_ptr<APIPermissionService> api_permission_service_;
  OauthAppAPI oauth_app_api_;
  SafeZoneAPI safe_zone_api_;
  APIPermissionAPI api_permission_api_;
};

}  // namespace core::access
