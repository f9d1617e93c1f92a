#include "auth/module.h"

#include "auth/dept_provider.h"
#include "auth/role_provider.h"
#include "frame/grpc/router.h"
#include "frame/http/route_table.h"
#include "tabledata/table_data_store.h"

namespace core::auth {
namespace {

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
  return r;
}

DeptServiceDeps DeptDeps(const ModuleDeps& d, std::shared_ptr<const DeptStore> store) {
  DeptServiceDeps r;
  r.store = std::move(store);
  r.db = d.db;
  r.records = d.dept_records;
  if (!r.records && d.records) r.records = std::make_shared<RecordStoreDepartments>(d.records);
  r.caches = d.caches;
  r.redis = d.redis;
  r.root_user = d.root_user;
  return r;
}

}  // namespace

Module::Module(ModuleDeps deps)
    : auther_(deps.auther),
      role_store_(std::make_shared<RoleStore>(deps.db)),
      dept_store_(std::make_shared<DeptStore>(deps.db)),
      role_service_(std::make_shared<RoleService>(RoleDeps(deps, role_store_))),
      dept_service_(std::make_shared<DeptService>(DeptDeps(deps, dept_store_))),
      role_api_(role_service_, auther_),
      dept_api_(dept_service_, auther_) {}

Module::~Module() = default;

void Module::Routes(http::RouteTable& routes) {
  // The handlers verify the caller themselves; the token step refuses a request that brings no token at all.
  constexpr auto kRule = http::TokenRule::kRequired;
  auto role = [this](void (RoleAPI::*op)(http::Context&)) {
    return [this, op](http::Context& c) { (role_api_.*op)(c); };
  };
  auto dept = [this](void (DeptAPI::*op)(http::Context&)) {
    return [this, op](http::Context& c) { (dept_api_.*op)(c); };
  };
  routes.Add({
      {"GET", "/core/role", role(&RoleAPI::Query), "RoleAPI.Query", "list roles", kRule},
      {"GET", "/core/role/:id", role(&RoleAPI::Get), "RoleAPI.Get", "read a role", kRule},
      {"POST", "/core/role", role(&RoleAPI::Create), "RoleAPI.Create", "create a role", kRule},
      {"PATCH", "/core/role/:id", role(&RoleAPI::Update), "RoleAPI.Update", "update a role", kRule},
      {"PUT", "/core/role/:id", role(&RoleAPI::Replace), "RoleAPI.Replace", "replace a role", kRule},
      {"DELETE", "/core/role/:id", role(&RoleAPI::Delete), "RoleAPI.Delete", "delete a role", kRule},
      {"GET", "/core/role/admin/check", role(&RoleAPI::AdminRoleCheck), "RoleAPI.AdminRoleCheck",
       "whether the caller holds the administrator role", kRule},
      {"GET", "/core/department", dept(&DeptAPI::Query), "DeptAPI.Query", "list departments", kRule},
      {"GET", "/core/department/:id", dept(&DeptAPI::Get), "DeptAPI.Get", "read a department", kRule},
      {"POST", "/core/department", dept(&DeptAPI::Create), "DeptAPI.Create", "create a department", kRule},
      {"PATCH", "/core/department/*id", dept(&DeptAPI::GetHandler), "DeptAPI.GetHandler",
       "update a department or change its id", kRule},
      {"PUT", "/core/department/:id", dept(&DeptAPI::Replace), "DeptAPI.Replace", "replace a department", kRule},
      {"DELETE", "/core/department/:id", dept(&DeptAPI::Delete), "DeptAPI.Delete", "delete a department", kRule},
      {"POST", "/core/department/recursion", dept(&DeptAPI::RecursionFindDept), "DeptAPI.RecursionFindDept",
       "cascaded department lists", kRule},
  });
}

Status Module::Providers(grpcserver::ProviderRegistry& providers) {
  role_provider_ = std::make_unique<RoleProvider>(providers.Chain(), role_service_, auther_);
  dept_provider_ = std::make_unique<DeptProvider>(providers.Chain(), dept_service_, auther_);
  if (auto st = providers.Add<::core::RoleService>(role_provider_.get()); !st) return st;
  return providers.Add<::core::DeptService>(dept_provider_.get());
}

}  // namespace core::auth
