// The data client of this process: answers the entity caches and the flow helpers from the core's own stores and
// services, and hands flows, warnings, reports, log entries and messages to the platform client. It keeps no state
// of its own, so any number of tasks may call it at once.
#pragma once

#include <memory>
#include <string>

#include "cache/client.h"
#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/query_option.h"

namespace core::auth {
class DeptService;
class RoleService;
}  // namespace core::auth
namespace core::schema {
class TableSchemaStore;
class TableDashboardEraser;
}  // namespace core::schema
namespace core::cache {
class Caches;
}
namespace core::redis {
class Client;
}
namespace core::settings {
class SettingService;
class SystemVariableService;
}  // namespace core::settings
namespace core::user {
class UserStore;
}
namespace core::platform {
class Client;
}
namespace core::sql {
class Client;
class SimpleClient;
}  // namespace core::sql
namespace core::tabledata {
class TableDataStore;
class TableRecordStore;
class PeopleSource;
}  // namespace core::tabledata
namespace core::record {
class CatalogStore;
}

namespace core::localdata {

struct RecordShape;

// The dashboard read that the record reads and the table writes use; served by the dashboard store once it exists.
class DashboardReader {
 public:
  virtual ~DashboardReader() = default;
  virtual Result<Json> Get(const Ctx& ctx, std::string_view project, const std::string& id) const = 0;
};

// The collaborators, each built once by the wiring and living as long as the process. A missing one fails the
// operations that need it with a clear error.
struct DataLocalDeps {
  std::shared_ptr<const auth::DeptService> depts;
  std::shared_ptr<const schema::TableSchemaStore> tables;
  std::shared_ptr<const tabledata::TableDataStore> records;
  std::shared_ptr<const settings::SettingService> settings;
  std::shared_ptr<const settings::SystemVariableService> variables;
  std::shared_ptr<const user::UserStore> users;
  std::shared_ptr<const DashboardReader> dashboards;
  std::shared_ptr<platform::Client> api;
  std::shared_ptr<const auth::RoleService> roles;
  // The catalog store of the catalog routes: a folder read here answers as GET /core/catalog/:id does.
  std::shared_ptr<const record::CatalogStore> catalogs;
  // The per-asset configuration of records ("_settings").
  std::shared_ptr<const tabledata::TableRecordStore> table_records;
  // The users and departments named inside warnings, through the entity caches; null leaves their ids.
  std::shared_ptr<const tabledata::PeopleSource> people;
  // The removal of one dashboard with its links and the references of roles and users to it, on the table
  // deletion's own transaction; null (or no `dashboards`) refuses the deletion of a table that lists dashboards
  // before anything changes.
  std::shared_ptr<const schema::TableDashboardEraser> dashboard_eraser;
  // The entity cache of definitions that a table deletion drops; either null: nothing cached to drop.
  std::shared_ptr<cache::Caches> caches;
  std::shared_ptr<redis::Client> redis;
  // The configuration's root user: roles, departments and settings are read as that user, so no rights restrict
  // what the caches see. Tables created here name it as their creator, and a table deletion changes roles as it.
  std::string root_user;
};

class DataLocalAcquire final : public cache::DataAquisitionClient {
 public:
  explicit DataLocalAcquire(DataLocalDeps deps);

  // One resource by name ("role", "user", "dept", "flow", "table", "catalog", "systemVariable") as JSON text. A
  // name not served answers the empty text and no error. Users never carry a password.
  Result<std::string> Get(const Ctx& ctx, const std::string& resource, const std::string& project_id,
                          const std::string& id) override;
  // One record of a user table as JSON text, decorated with its label, table, parents, departments, the people
  // of its warnings and its configuration under "_settings" ({} without one). No rights are checked: the service
  // itself reads.
  Result<std::string> GetData(const Ctx& ctx, const std::string& project_id, const std::string& table_id,
                              const Json& record_id) override;
  // The records of a user table that the query selects, decorated as a list (the label key stays only when the
  // projection names it); the grouped rows as the store answers them when the query groups. The query's time,
  // relation and user keys are rewritten into the store's form on a copy. No count, no rights checked.
  Result<Json> QueryData(const Ctx& ctx, const std::string& project_id, const std::string& table_id,
                         const Json& query) override;
  // The resources the option selects. The option is copied: the caller's value is never changed. The count is the
  // platform's for the resources of other services and 0 for the core's own.
  Result<cache::QueryResult> Query(const Ctx& ctx, const std::string& resource, const std::string& project_id,
                                   const sql::QueryOption& option) override;
  // The same with the option as any JSON value, re-read as a query option first.
  Result<cache::QueryResult> QueryRaw(const Ctx& ctx, const std::string& resource, const std::string& project_id,
                                      const Json& query_raw);
  // Warnings of the warning service, with the caller's token and archive flag.
  Result<cache::QueryResult> QueryWarn(const Ctx& ctx, const std::string& project_id, const std::string& token,
                                       const std::string& archive, const sql::QueryOption& option);
  // Changes a flow ("flow" only; any other name does nothing). The platform's answer is decoded into `result` when
  // one is given.
  Status Update(const Ctx& ctx, const std::string& resource, const std::string& project_id, const std::string& id,
                const Json& data, Json* result = nullptr) override;

  // Creates a resource. "table": the definition (any JSON value of its form) with its record table, its
  // configuration table when it has a function list, its row of "table", its dashboard links and relations; it
  // acts as the root user, writes no log and checks no rights, and `result` is never written. The platform's
  // "report", "warning", "flowTask", "flowTriggerRecord" and the batches "flowBatch", "ruleBatch", "reportBatch",
  // "warningBatch", "flowTaskBatch", "reportCopyBatch" go to their services unchanged, the answer decoded into
  // `result` when one is given. Names are compared exactly: any other name succeeds and changes nothing.
  Status Post(const Ctx& ctx, const std::string& resource, const std::string& project_id, const Json& data,
              Json* result = nullptr) override;
  // Deletes a table definition ("table" only; any other name succeeds and deletes nothing) with its links,
  // relations and configuration rows and its dashboards with every reference to them, in one transaction; then
  // the table's role permissions are pruned and its caches dropped. Its record table stays. `result` is never
  // written.
  Status Delete(const Ctx& ctx, const std::string& resource, const std::string& project_id, const std::string& id,
                Json* result = nullptr) override;

  // The operations that this process does not serve: they succeed and change nothing.
  Status BatchCommand(const Ctx&, const std::string&, const Json&, Json*) { return Ok(); }
  Status ChangeCommand(const Ctx&, const std::string&, const std::string&, const Json&, Json*) { return Ok(); }
  Result<Json> DataSourceProxy(const Ctx&, const std::string&, const std::string&, const Json&) { return Json(); }
  Status DeleteData(const Ctx&, const std::string&, const std::string&, const Json&, Json*) { return Ok(); }
  Status DeleteManyData(const Ctx&, const std::string&, const std::string&, const Json&, Json*) { return Ok(); }
  Status GetPermissionFilter(const Ctx&, const std::string&, const std::string&, const std::string&, Json*) {
    return Ok();
  }
  Result<std::string> GetWarn(const Ctx&, const std::string&, const std::string&, const std::string&, Json*) {
    return std::string();
  }
  Status PostData(const Ctx&, const std::string&, const std::string&, const Json&, Json*) { return Ok(); }
  Status Replace(const Ctx&, const std::string&, const std::string&, const std::string&, const Json&, Json*) {
    return Ok();
  }
  Status ReplaceData(const Ctx&, const std::string&, const std::string&, const Json&, const Json&, Json*) {
    return Ok();
  }
  Status SaveManyData(const Ctx&, const std::string&, const std::string&, const Json&, Json*) { return Ok(); }
  Status UpdateData(const Ctx&, const std::string&, const std::string&, const Json&, const Json&, Json*) {
    return Ok();
  }
  Status UpdateManyData(const Ctx&, const std::string&, const std::string&, const Json&, const Json&, Json*) {
    return Ok();
  }

 private:
  // The definition of a user table read for the record reads (its schema, rights and functions); an empty one
  // when the row is gone. `filter`: the time operands of its date and time fields are typed.
  Result<RecordShape> ReadShape(const Ctx& ctx, const std::string& project, const std::string& table_id,
                                Json* filter) const;
  Status AddDepartments(const Ctx& ctx, const std::string& project, RecordShape& shape) const;
  Result<std::string> GetTable(const Ctx& ctx, const std::string& project, const std::string& id) const;
  Result<cache::QueryResult> QueryUsers(const Ctx& ctx, const std::string& project, sql::QueryOption q) const;
  Result<cache::QueryResult> QueryTables(const Ctx& ctx, const std::string& project, sql::QueryOption q) const;
  [[nodiscard]] Status PostTable(const Ctx& ctx, const std::string& project, const Json& data) const;
  Status PostPlatform(const Ctx& ctx, const std::string& resource, const std::string& project, const Json& data,
                      Json* result, bool& served) const;
  [[nodiscard]] Status DeleteTable(const Ctx& ctx, const std::string& project, const std::string& id) const;
  // The records of `table_id` whose dashboard setting points to the deleted dashboard get an empty one.
  Status UnlinkRecords(sql::SimpleClient& tx, const Ctx& ctx, const std::string& project, const std::string& table_id,
                       const std::string& dashboard_id) const;
  Result<cache::QueryResult> QueryPlatform(const Ctx& ctx, const std::string& resource, const std::string& project,
                                           const sql::QueryOption& q) const;

  DataLocalDeps d_;
};

// Decodes `Get`'s answer into the caller's own type. A resource that is not served leaves `out` as it was.
template <class T>
Status GetInto(DataLocalAcquire& data, const Ctx& ctx, const std::string& resource, const std::string& project_id,
               const std::string& id, T& out) {
  auto bytes = data.Get(ctx, resource, project_id, id);
  if (!bytes) return Fail(bytes.error());
  if (bytes->empty()) return Ok();
  auto doc = Json::parse(*bytes, nullptr, false);
  if (doc.is_discarded()) return Fail(Errorf("解析数据错误"));
  if constexpr (std::is_same_v<T, Json>) {
    out = std::move(doc);
    return Ok();
  } else {
    return out.FromJson(doc);
  }
}

}  // namespace core::localdata
