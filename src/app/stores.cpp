/*
 * Builds the stores that the subsystems share and fits them to the narrow reader interfaces those
 * subsystems declare. BuildStores creates them in dependency order, each one taking the pointers
 * made before it, and the functions ending in "Of" wrap a finished store, or the injector's
 * clients, in an adapter. The adapters hold shared pointers, so a store lives as long as any
 * reader of it, and they pass a failed read on as an error.
 */
#include "app/stores.h"

#include "app/injector.h"
#include "auth/login_page_service.h"
#include "cache/department.h"
#include "dashboard/dashboard_store.h"
#include "entity/dashboard.h"
#include "localdata/data_local_acquire.h"
#include "cache/user.h"
#include "frame/config/config.h"
#include "oplog/log_store.h"
#include "schema/row_type_cache.h"
#include "schema/table_schema_store.h"
#include "settings/setting_store.h"
#include "localdata/late_data_client.h"
#include "tabledata/permission_service.h"
#include "tabledata/table_data_service.h"
#include "tabledata/table_data_store.h"
#include "user/record_reader.h"
#include "user/user_store.h"

namespace core::app {
namespace {

// The user store reads the department records a user is linked to through the record store.
class UserRecords final : public user::RecordReader {
 public:
  explicit UserRecords(std::shared_ptr<const tabledata::TableDataStore> records) : records_(std::move(records)) {}

  // Turns the JSON relations into the record store's mapping and collects the rows. The success
  // value of the store's query is dropped, since the rows arrive through the out parameter.
  Result<std::vector<Json>> Query(const Ctx& ctx, std::string_view project, const std::string& table_id,
                                  const Json& relations, const entity::TableSchema& def,
                                  const sql::QueryOption& option) const override {
    tabledata::RelateMapping relate;
    // Relations that are not an object, null included, leave the mapping empty and the query still
    // runs. Inside an object a target that is not a string is skipped: {"a": "t1", "b": 5} maps
    // only "a" to "t1".
    if (relations.is_object()) {
      for (const auto& [field, target] : relations.items()) {
        if (target.is_string()) relate[field] = target.get<std::string>();
      }
    }
    std::vector<Json> out;
    if (auto n = records_->Query(ctx, project, table_id, option, relate, def, out); !n) return Fail(n.error());
    return out;
  }

 private:
  std::shared_ptr<const tabledata::TableDataStore> records_;
};

// The log reads attach the departments of a logged record through the record store.
class LogRecordDepartments final : public oplog::RecordDepartments {
 public:
  explicit LogRecordDepartments(std::shared_ptr<const tabledata::TableDataStore> records)
      : records_(std::move(records)) {}

  Result<std::vector<std::string>> QueryTableDataDept(const Ctx& ctx, std::string_view project,
                                                      const entity::TableSchema& def,
                                                      const std::string& record_id) const override {
    // The store takes a JSON array of ids, so the single id "r1" is passed as ["r1"].
    return records_->QueryTableDataDept(ctx, project, Json::array({record_id}), def);
  }

 private:
  std::shared_ptr<const tabledata::TableDataStore> records_;
};

// Warnings name their confirming and handling users and their departments by id; the record reads show them whole.
class CachedPeople final : public tabledata::PeopleSource {
 public:
  CachedPeople(std::shared_ptr<cache::Caches> caches, std::shared_ptr<redis::Client> redis,
               std::shared_ptr<cache::DataAquisitionClient> data)
      : caches_(std::move(caches)), redis_(std::move(redis)), data_(std::move(data)) {}

  // Fails only when the cache read fails; a user who is not found is a JSON null, so a caller has
  // to tell the two apart. The three clients are dereferenced unchecked, which is why PeopleOf
  // refuses to build this reader without them.
  Result<Json> User(const Ctx& ctx, std::string_view project, const std::string& id) const override {
    auto u = cache::user::Get(ctx, *caches_, *redis_, *data_, std::string(project), id);
    if (!u) return Fail(u.error());
    if (!*u) return Json(nullptr);
    Json doc = (*u)->ToJson();
    // A warning is shown to whoever may read the record: never with a password hash.
    doc.erase("password");
    // Removed for the same reason. The rest of the user document goes out whole, so a new secret
    // field in the entity's JSON needs its own erase here. The erasing works on a local copy and
    // leaves the cached user as it was.
    doc.erase("oldPwdList");
    return doc;
  }
  Result<Json> Departments(const Ctx& ctx, std::string_view project,
                           const std::vector<std::string>& ids) const override {
    auto list = cache::department::GetByList(ctx, *caches_, *redis_, *data_, std::string(project), ids);
    if (!list) return Fail(list.error());
    Json out = Json::array();
    // A missing department becomes null instead of being dropped, so the output has one element
    // for each entry of the list, in the same order.
    for (const auto& d : *list) out.push_back(d ? d->ToJson() : Json(nullptr));
    return out;
  }

 private:
  std::shared_ptr<cache::Caches> caches_;
  std::shared_ptr<redis::Client> redis_;
  std::shared_ptr<cache::DataAquisitionClient> data_;
};

// The permission contexts list dashboards by filter ("dashboard_filter_all.*" grants every one of them).
class DashboardIds final : public tabledata::DashboardIdSource {
 public:
  explicit DashboardIds(std::shared_ptr<const dashboard::DashboardStore> store) : store_(std::move(store)) {}
  // Returns the ids of the dashboards that match the filter. A filter that is not an object is not
  // applied, so the query then runs with the option's default filter.
  Result<std::vector<std::string>> QueryIds(const Ctx& ctx, std::string_view project,
                                            const Json& filter) const override {
    sql::QueryOption q;
    if (filter.is_object()) q.filter = filter;
    // The loop below reads nothing but the id, so the other columns are not asked for.
    q.project = Json{{"id", 1}};
    auto page = store_->Query(ctx, project, q);
    if (!page) return Fail(page.error());
    std::vector<std::string> ids;
    ids.reserve(page->rows.size());
    for (const auto& d : page->rows) {
      // A row without an id is passed over, so the result can be shorter than the page.
      if (!d.id.empty()) ids.push_back(d.id);
    }
    return ids;
  }

 private:
  std::shared_ptr<const dashboard::DashboardStore> store_;
};

// Hands the login side the dashboard entity just as the store returns it, errors included.
class LoginDashboards final : public auth::LoginDashboardReader {
 public:
  explicit LoginDashboards(std::shared_ptr<const dashboard::DashboardStore> store) : store_(std::move(store)) {}
  Result<entity::Dashboard> Get(const Ctx& ctx, std::string_view project, const std::string& id) const override {
    return store_->Get(ctx, project, id);
  }

 private:
  std::shared_ptr<const dashboard::DashboardStore> store_;
};

// Unlike the login reader, this one converts the entity to its schema form and returns that as
// JSON.
class LocalDashboards final : public localdata::DashboardReader {
 public:
  explicit LocalDashboards(std::shared_ptr<const dashboard::DashboardStore> store) : store_(std::move(store)) {}
  Result<Json> Get(const Ctx& ctx, std::string_view project, const std::string& id) const override {
    auto row = store_->Get(ctx, project, id);
    if (!row) return Fail(row.error());
    entity::DashboardSchema form;
    // The conversion can fail too; its error is returned, so a half-filled form is not sent out.
    if (auto st = form.FromEntity(*row); !st) return Fail(st.error());
    return form.ToJson();
  }

 private:
  std::shared_ptr<const dashboard::DashboardStore> store_;
};

}  // namespace

// Gives null when there is no dashboard store, so the caller must test the pointer before using
// it. The adapter itself does not check its store.
std::shared_ptr<const auth::LoginDashboardReader> LoginDashboardsOf(const SharedStores& s) {
  if (!s.dashboards) return nullptr;
  return std::make_shared<LoginDashboards>(s.dashboards);
}

std::shared_ptr<const localdata::DashboardReader> LocalDashboardsOf(const SharedStores& s) {
  if (!s.dashboards) return nullptr;
  return std::make_shared<LocalDashboards>(s.dashboards);
}

// All three clients are needed, as a read may go through each of them; if one is absent the result
// is null, not a reader that fails later.
std::shared_ptr<const tabledata::PeopleSource> PeopleOf(const Injector& inj) {
  if (!inj.caches || !inj.redis || !inj.data) return nullptr;
  return std::make_shared<CachedPeople>(inj.caches, inj.redis, inj.data);
}

// The order of the steps matters: each constructor copies the pointers it is given, so a store
// used before it is assigned would be handed on as null and stay null there. The injector's
// clients must be set before the call for the same reason, and the configuration must be loaded.
SharedStores BuildStores(const Injector& inj) {
  SharedStores s;
  s.row_types = std::make_shared<schema::RowTypeCaches>(inj.clock);
  // The table store gets the same row-type cache that is kept in the result, so whoever uses it
  // through either path sees the same entries.
  s.tables = std::make_shared<schema::TableSchemaStore>(inj.db, schema::PlatformRules(inj.api), inj.setting,
                                                        s.row_types);
  s.records = std::make_shared<tabledata::TableDataStore>(inj.db, s.tables, inj.setting,
                                                          tabledata::PlatformWarnings(inj.api));
  // The user store reaches records through an adapter, so the record store has to exist by now.
  s.users = std::make_shared<user::UserStore>(inj.db, s.tables, std::make_shared<UserRecords>(s.records));
  s.dashboards = std::make_shared<const dashboard::DashboardStore>(inj.db);
  // Gathers the permission service's dependencies: the stores made above, adapters over two of
  // them, and clients taken straight from the injector. It comes last because it needs the
  // dashboards, users, tables and records together.
  tabledata::PermissionDeps perm;
  perm.dashboards = std::make_shared<DashboardIds>(s.dashboards);
  perm.db = inj.db;
  perm.redis = inj.redis;
  perm.users = s.users;
  perm.tables = s.tables;
  perm.records = std::make_shared<tabledata::StoreRecordReader>(s.records, s.tables);
  perm.clock = inj.clock;
  perm.callers = inj.callers;
  perm.root_user = config::C().App.Root.UserName;
  s.permissions = std::make_shared<tabledata::PermissionService>(std::move(perm));
  return s;
}

// Makes a new adapter on each call, over the same record store. There is no null result here: the
// records must be set, as BuildStores does, because the adapter dereferences them on its first
// query.
std::shared_ptr<const oplog::RecordDepartments> RecordDepartmentsOf(const SharedStores& s) {
  return std::make_shared<LogRecordDepartments>(s.records);
}

}  // namespace core::app
