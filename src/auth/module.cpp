/*
 * Builds the organisation and login services from the shared dependencies and publishes them as
 * HTTP routes, gRPC providers and a background job. Construction runs from stores to services to
 * handlers, and the HTTP handlers and the gRPC providers share the same role and department
 * service objects. Two parts wait for their surroundings: the providers are made only when the
 * registry can hand over its chain, and the service-token job exists only with a scheduler. Routes
 * and providers keep pointers into the module, so it has to outlive whatever serves them.
 */
#include "auth/module.h"

#include "auth/dept_provider.h"
#include "auth/service_token_job.h"
#include "frame/config/config.h"
#include "auth/role_provider.h"
#include "frame/grpc/router.h"
#include "frame/http/route_table.h"
#include "tabledata/table_data_store.h"

namespace core::auth {
namespace {

// Lets the department service ask for the departments of records through the DeptRecords interface
// without depending on the table-data store itself.
class RecordStoreDepartments final : public DeptRecords {
 public:
  explicit RecordStoreDepartments(std::shared_ptr<const tabledata::TableDataStore> records)
      : records_(std::move(records)) {}
  Result<std::vector<std::string>> QueryTableDataDept(const Ctx& ctx, std::string_view project, const Json& ids,
                                                      const entity::TableSchema& def) const override {
    return records_->QueryTableDataDept(ctx, project, ids, def);
  }

 private:
  std::shared_ptr<const tabledata::TableDataStore> records_;
};

// The store comes as its own argument because the module creates it; ModuleDeps holds only what is
// handed in from outside.
RoleServiceDeps RoleDeps(const ModuleDeps& d, std::shared_ptr<const RoleStore> store) {
  RoleServiceDeps r;
  r.store = std::move(store);
  r.db = d.db;
  r.users = d.users;
  r.log = d.log;
  r.mq = d.mq;
  r.caches = d.caches;
  r.redis = d.redis;
  r.root_user = d.root_user;
  r.callers = d.callers;
  return r;
}

DeptServiceDeps DeptDeps(const ModuleDeps& d, std::shared_ptr<const DeptStore> store) {
  DeptServiceDeps r;
  r.store = std::move(store);
  r.db = d.db;
  r.records = d.dept_records;
  // A given dept_records wins over records. The adapter is made only for a non-null store;
  // otherwise it would wrap a null pointer and the service could no longer tell that record
  // departments are unavailable.
  if (!r.records && d.records) r.records = std::make_shared<RecordStoreDepartments>(d.records);
  r.caches = d.caches;
  r.redis = d.redis;
  r.root_user = d.root_user;
  r.callers = d.callers;
  return r;
}

// Neither a store nor callers is passed on here: the caller view goes straight to the login
// handlers in the constructor of Module.
AuthServiceDeps AuthDeps(const ModuleDeps& d) {
  AuthServiceDeps r;
  r.auther = d.auther;
  r.db = d.db;
  r.redis = d.redis;
  r.users = d.users;
  r.permissions = d.permissions;
  r.log = d.log;
  r.mq = d.mq;
  r.caches = d.caches;
  r.login_flows = d.login_flows;
  r.tasks = d.tasks;
  r.clock = d.clock;
  r.jwt = d.jwt;
  r.root_user = d.root_user;
  return r;
}

std::shared_ptr<TokenService> TokenServiceOf(const ModuleDeps& d) {
  // A null result is the signal that Jobs reads to add no service-token job.
  if (!d.cron) return nullptr;
  // Without the JWT section the expiry handed over is 0; the pointer is tested first because the
  // section may be null.
  return std::make_shared<TokenService>(d.auther, d.cron, d.redis, d.root_user, d.jwt ? d.jwt->Expired : 0);
}

}  // namespace

// Members are initialised in the order in which the header declares them, whatever the order
// written here. Services read role_store_ and dept_store_, and handlers read the services and
// auther_, so moving a declaration in the header could pass on a pointer that is not yet built.
// deps is copied from and never moved, since each helper reads it again.
Module::Module(ModuleDeps deps)
    : auther_(deps.auther),
      role_store_(std::make_shared<RoleStore>(deps.db)),
      dept_store_(std::make_shared<DeptStore>(deps.db)),
      role_service_(std::make_shared<RoleService>(RoleDeps(deps, role_store_))),
      dept_service_(std::make_shared<DeptService>(DeptDeps(deps, dept_store_))),
      auth_service_(std::make_shared<AuthService>(AuthDeps(deps))),
      token_service_(TokenServiceOf(deps)),
      role_api_(role_service_, auther_),
      dept_api_(dept_service_, auther_),
      auth_api_(auth_service_, auther_, deps.callers, deps.root_user) {}

// Defined here and not in the header because the unique_ptr members need the complete RoleProvider
// and DeptProvider types, which the header only forward-declares.
Module::~Module() = default;

void Module::Routes(http::RouteTable& routes) {
  // The handlers verify the caller themselves; the token step refuses a request that brings no token at all.
  constexpr auto kRule = http::TokenRule::kRequired;
  // Turns a handler method into a route function. op is captured by value because the outer call
  // has long returned when a request arrives; this is captured as a pointer, so the route must not
  // run after the module is gone.
  auto role = [this](void (RoleAPI::*op)(http::Context&)) {
    return [this, op](http::Context& c) { (role_api_.*op)(c); };
  };
  auto dept = [this](void (DeptAPI::*op)(http::Context&)) {
    return [this, op](http::Context& c) { (dept_api_.*op)(c); };
  };
  auto login = [this](void (AuthAPI::*op)(http::Context&)) {
    return [this, op](http::Context& c) { (auth_api_.*op)(c); };
  };
  // The ways in come before any token; the refresh and the logout check the presented token themselves.
  constexpr auto kNone = http::TokenRule::kNone;
  // Logout is the one row of this group that demands a token, since it acts on a caller who is
  // already logged in.
  routes.Add({
      {"POST", "/core/auth/login", login(&AuthAPI::Login), "AuthAPI.Login", "log a user in", kNone, Who::kAnyCaller},
      {"GET", "/core/auth/token", login(&AuthAPI::GetAppToken), "AuthAPI.GetAppToken",
       "token for an application key pair", kNone, Who::kAnyCaller},
      {"GET", "/core/auth/captcha", login(&AuthAPI::GenerateCaptcha), "AuthAPI.GenerateCaptcha", "captcha image", kNone,
       Who::kAnyCaller},
      {"POST", "/core/auth/login/refresh-token", login(&AuthAPI::RefreshToken), "AuthAPI.RefreshToken", "renew a token",
       kNone, Who::kAnyCaller},
      {"GET", "/core/auth/logout", login(&AuthAPI::Logout), "AuthAPI.Logout", "log the caller out", kRule,
       Who::kAnyCaller},
  });
  // Reading roles is open to any caller who brings a token, while the four role writes are for
  // administrators; the department rows carry kAnyCaller throughout. The PATCH row of a department
  // takes a wildcard where its neighbours take :id, and its single handler serves both the update
  // and the change of id.
  routes.Add({
      {"GET", "/core/role", role(&RoleAPI::Query), "RoleAPI.Query", "list roles", kRule, Who::kAnyCaller},
      {"GET", "/core/role/:id", role(&RoleAPI::Get), "RoleAPI.Get", "read a role", kRule, Who::kAnyCaller},
      {"POST", "/core/role", role(&RoleAPI::Create), "RoleAPI.Create", "create a role", kRule, Who::kAdmins},
      {"PATCH", "/core/role/:id", role(&RoleAPI::Update), "RoleAPI.Update", "update a role", kRule, Who::kAdmins},
      {"PUT", "/core/role/:id", role(&RoleAPI::Replace), "RoleAPI.Replace", "replace a role", kRule, Who::kAdmins},
      {"DELETE", "/core/role/:id", role(&RoleAPI::Delete), "RoleAPI.Delete", "delete a role", kRule, Who::kAdmins},
      {"GET", "/core/role/admin/check", role(&RoleAPI::AdminRoleCheck), "RoleAPI.AdminRoleCheck",
       "whether the caller holds the administrator role", kRule, Who::kAnyCaller},
      {"GET", "/core/department", dept(&DeptAPI::Query), "DeptAPI.Query", "list departments", kRule, Who::kAnyCaller},
      {"GET", "/core/department/:id", dept(&DeptAPI::Get), "DeptAPI.Get", "read a department", kRule, Who::kAnyCaller},
      {"POST", "/core/department", dept(&DeptAPI::Create), "DeptAPI.Create", "create a department", kRule,
       Who::kAnyCaller},
      {"PATCH", "/core/department/*id", dept(&DeptAPI::GetHandler), "DeptAPI.GetHandler",
       "update a department or change its id", kRule, Who::kAnyCaller},
      {"PUT", "/core/department/:id", dept(&DeptAPI::Replace), "DeptAPI.Replace", "replace a department", kRule,
       Who::kAnyCaller},
      {"DELETE", "/core/department/:id", dept(&DeptAPI::Delete), "DeptAPI.Delete", "delete a department", kRule,
       Who::kAnyCaller},
      {"POST", "/core/department/recursion", dept(&DeptAPI::RecursionFindDept), "DeptAPI.RecursionFindDept",
       "cascaded department lists", kRule, Who::kAnyCaller},
  });
}

// Meant to run once: the registry gets raw pointers while the module keeps ownership, and a second
// call would destroy the providers handed over before.
Status Module::Providers(grpcserver::ProviderRegistry& providers) {
  role_provider_ = std::make_unique<RoleProvider>(providers.Chain(), role_service_, auther_);
  dept_provider_ = std::make_unique<DeptProvider>(providers.Chain(), dept_service_, auther_);
  // Only the reading methods are listed; role and department changes have no rights entry here.
  const grpcserver::ProviderRegistry::MethodRights role_rights = {
      {"Query", Who::kAnyCaller}, {"Get", Who::kAnyCaller}, {"AdminRoleCheck", Who::kAnyCaller}};
  // A refusal of the first provider ends the registration, so the department provider is then not
  // added.
  if (auto st = providers.Add<::core::RoleService>(role_provider_.get(), role_rights); !st) return st;
  return providers.Add<::core::DeptService>(dept_provider_.get(),
                                            {{"Query", Who::kAnyCaller}, {"Get", Who::kAnyCaller}});
}

void Module::Jobs(JobList& jobs) {
  if (!token_service_) return;
  // The job captures its own shared_ptr, not this, so the token service stays alive as long as the
  // job does.
  auto service = token_service_;
  jobs.push_back(Job{"service-token", [service](const Ctx&) { return service->Start(); }, true});
}

}  // namespace core::auth
