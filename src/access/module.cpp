#include "access/module.h"

#include "frame/http/route_table.h"
#include "user/user_store.h"

namespace core::access {
namespace {

std::shared_ptr<const user::UserStore> UsersOn(std::shared_ptr<sql::Client> db,
                                               std::shared_ptr<const user::UserStore> users) {
  if (users) return users;
  // The by-id read of a user (with its roles and departments) needs neither table definitions nor records.
  return std::make_shared<const user::UserStore>(std::move(db), nullptr, nullptr);
}

}  // namespace

Module::Module(std::shared_ptr<const auth::Auther> auther, std::shared_ptr<sql::Client> db,
               std::shared_ptr<const user::UserStore> users, std::string root_user,
               std::shared_ptr<const user::CallerView> callers)
    : oauth_app_store_(std::make_shared<OauthAppStore>(db)),
      safe_zone_store_(std::make_shared<SafeZoneStore>(db)),
      api_permission_store_(std::make_shared<APIPermissionStore>(db, UsersOn(db, std::move(users)))),
      oauth_app_service_(std::make_shared<OauthAppService>(oauth_app_store_, db, std::move(root_user), std::move(callers))),
      safe_zone_service_(std::make_shared<SafeZoneService>(safe_zone_store_)),
      api_permission_service_(std::make_shared<APIPermissionService>(api_permission_store_)),
      oauth_app_api_(oauth_app_service_, auther),
      safe_zone_api_(safe_zone_service_, auther),
      api_permission_api_(api_permission_service_, auther) {}

void Module::Routes(http::RouteTable& routes) {
  // The handlers refuse a request without a token with the authenticator's own error; the token step only checks
  // a token that is sent.
  constexpr auto kRule = http::TokenRule::kOptional;
  auto bind = [](auto& api, auto op) { return [&api, op](http::Context& c) { (api.*op)(c); }; };
  // The rows keep the order of the route table: the OAuth applications list first, the other two write first.
  // `writes`: who may create, change and delete (an OAuth application's secret lets its holder log users in).
  auto rows = [&](auto& api, const std::string& path, const std::string& name, const std::string& what,
                  const std::string& whats, bool list_first, Right writes) {
    using API = std::remove_reference_t<decltype(api)>;
    http::RouteRow list{"GET", path, bind(api, &API::Query), name + ".Query", "list " + whats, kRule, Who::kAnyCaller};
    http::RouteRow get{"GET",          path + "/:id", bind(api, &API::Get), name + ".Get",
                       "read " + what, kRule,         Who::kAnyCaller};
    http::RouteRow create{"POST", path, bind(api, &API::Create), name + ".Create", "create " + what, kRule, writes};
    http::RouteRow update{"PATCH", path + "/:id", bind(api, &API::Update), name + ".Update", "update " + what,
                          kRule,   writes};
    http::RouteRow replace{"PUT", path + "/:id", bind(api, &API::Replace), name + ".Replace", "replace " + what,
                           kRule, writes};
    http::RouteRow remove{"DELETE", path + "/:id", bind(api, &API::Delete), name + ".Delete", "delete " + what,
                          kRule,    writes};
    if (list_first) {
      routes.Add({list, get, create, update, replace, remove});
    } else {
      routes.Add({create, remove, update, replace, get, list});
    }
  };
  rows(oauth_app_api_, "/core/oauthApp", "OauthAppAPI", "an OAuth client application", "OAuth client applications",
       true, Who::kAdmins);
  rows(api_permission_api_, "/core/apipermission", "APIPermissionAPI", "a record of a refused call",
       "records of refused calls", false, Who::kAnyCaller);
  rows(safe_zone_api_, "/core/safezone", "SafeZoneAPI", "a safe zone", "safe zones", false, Who::kAnyCaller);
}

}  // namespace core::access
