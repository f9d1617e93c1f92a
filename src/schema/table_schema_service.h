// The business operations on table definitions: listing and reading them under the caller's visibility, creating
// them, and the notices and change logs every definition write sends. The HTTP handler and the gRPC provider are
// thin faces over this service.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "entity/log.h"
#include "entity/role.h"
#include "frame/base/clock.h"
#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "schema/cascade.h"
#include "schema/definition_rules.h"
#include "schema/login_context_source.h"
#include "schema/table_schema_store.h"
#include "sql/query_option.h"

namespace core::mq {
class MQ;
}
namespace core::task {
class Pool;
}
namespace core::oplog {
class Log;
}
namespace core::settings {
class DependencySource;
}
namespace core::auth {
class RoleService;
}
namespace core::tabledata {
class TableDataService;
class TableDataStore;
}  // namespace core::tabledata
namespace core::cache {
class Caches;
}
namespace core::redis {
class Client;
}
namespace core::user {
class CallerView;
}

namespace core::schema {

// The table-event flows a logged table change starts (the flow subsystem implements it).
class TableFlowTrigger {
 public:
  virtual ~TableFlowTrigger() = default;
  virtual Status TriggerTableModifyFlow(const Ctx& ctx, const std::string& project, const std::string& trigger_type,
                                        const std::string& user_id, const Json& data) const = 0;
};

// Request type of the writes other services make over gRPC: no log entry, no logHandle notice, no flow.
inline constexpr std::string_view kRequestTypeService = "service";

struct TableSchemaDeps {
  std::shared_ptr<const TableSchemaStore> store;
  // The caller's granted tables; null: only the root user and administrators are served.
  std::shared_ptr<const LoginContextSource> login;
  std::shared_ptr<const oplog::Log> log;
  std::shared_ptr<mq::MQ> mq;
  std::shared_ptr<task::Pool> pool;  // the flow triggers run here
  // Null: no flow runs for a logged change.
  std::shared_ptr<const TableFlowTrigger> flows;
  // The global warning rules and whether the warning service is deployed.
  std::shared_ptr<RuleSource> rules;
  std::shared_ptr<const settings::DependencySource> dependencies;
  std::string root_user;  // `Root.UserName`
  // The role keys a table's id change, deletion or rewrite under another id takes along; null refuses them.
  std::shared_ptr<const auth::RoleService> roles;
  // The records the caller may see (statistics and device queries); null refuses those reads.
  std::shared_ptr<const tabledata::TableDataService> record_service;
  // Plain record reads (mapped assets of commands, department grants); null refuses them.
  std::shared_ptr<const tabledata::TableDataStore> records;
  // The deletion's removal of all records; null refuses a deletion before anything is deleted.
  std::shared_ptr<const TableRecordEraser> eraser;
  // The removal of a table's dashboards; null refuses a table that lists dashboards before anything is deleted.
  std::shared_ptr<const TableDashboardEraser> dashboards;
  // The entity cache of definitions (both null: nothing cached to drop) and the "<id>_Cache" names of commands.
  std::shared_ptr<cache::Caches> caches;
  std::shared_ptr<redis::Client> redis;
  // What the rights of a caller depend on (share-link user, administrator), kept in the caches; null: read from the
  // definitions' store on every question.
  std::shared_ptr<const user::CallerView> callers;
  // The present of the logged changes the table-event flows are handed. Required.
  std::shared_ptr<Clock> clock;
};

// What a caller does to a definition, as its rights see it.
enum class DefinitionWrite { kCreate, kChange, kDelete };

struct QueryResult {
  int64_t count = 0;
  std::vector<Json> items;
};

class TableSchemaService {
 public:
  explicit TableSchemaService(TableSchemaDeps deps);

  // The definitions the user may see, shaped to the option's projection (id and title always). The count is the
  // total only when the option asks for it.
  Result<QueryResult> Query(const Ctx& ctx, std::string_view project, const std::string& user_id,
                            sql::QueryOption q) const;
  // One definition document; an empty document when the user may not see it.
  Result<Json> Get(const Ctx& ctx, std::string_view project, const std::string& id, const std::string& user_id) const;
  // Stores a new definition and answers its id. `doc` is the posted document.
  Result<std::string> Create(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                             const std::string& request_type, const std::string& user_id, Json doc) const;

  // Merges the posted members into the stored definition (PATCH). A definition that does not exist answers
  // 120010007 before any write, except for "service" requests.
  Status Update(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                const std::string& request_type, const std::string& id, const std::string& user_id, Json doc) const;
  // Writes the posted definition whole (PUT); the same rule on a missing definition.
  Status Replace(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                 const std::string& request_type, const std::string& id, const std::string& user_id, Json doc) const;
  // Gives the definition the id of the body's "id"; everything else under the old id is deleted.
  Status Change(const Ctx& ctx, std::string_view project, const std::string& id, const Json& doc) const;
  // Deletes the definition with its records, links, relations, dashboards, role keys and department grants.
  Status Delete(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                const std::string& request_type, const std::string& id, const std::string& user_id) const;

  // ---- data points and commands (read as the root user) ----
  // {"tags": [...], "types": [...]}, each left out when empty.
  Result<Json> FindTagByID(const Ctx& ctx, std::string_view project, const std::string& id) const;
  Result<Json> FindCommandsByID(const Ctx& ctx, std::string_view project, const std::string& id) const;
  // Table id -> command list; a table that is not found has no key.
  Result<Json> FindCommandsByIDs(const Ctx& ctx, std::string_view project, const std::vector<std::string>& ids) const;

  // ---- statistics and device queries ----
  Result<QueryResult> StatsNodeUnderModel(const Ctx& ctx, std::string_view project, const std::string& user_id) const;
  Result<Json> StatsQuery(const Ctx& ctx, std::string_view project, const std::string& user_id,
                          const Json& query) const;
  Result<Json> QueryDeviceByDriverAndGroupId(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                             const std::string& driver_id, const std::string& group_id) const;
  Result<Json> QueryEmulator(const Ctx& ctx, std::string_view project, const std::string& user_id) const;

  // ---- relations ----
  Result<std::vector<Json>> GetChildTable(const Ctx& ctx, std::string_view project, const std::string& id) const;
  Result<std::vector<Json>> GetParentTable(const Ctx& ctx, std::string_view project, const std::string& id) const;
  Result<Json> GetTableRelations(const Ctx& ctx, std::string_view project, const std::string& id,
                                 const std::string& type) const;
  Result<Json> GetTableDeptRelations(const Ctx& ctx, std::string_view project,
                                     const std::vector<std::string>& ids) const;
  Result<Json> GetTableRelationsTag(const Ctx& ctx, std::string_view project, const std::string& id) const;

  // Who changes a definition: a change (update, replace, id change) or the deletion of a stored definition is for
  // the root user, the administrators and the definition's creator, and the deletion of a table that still holds
  // records for the root user and the administrators alone. Anyone else: 401 / 401, before anything is read or
  // written. A definition that is not stored is left to the operation's own answer. That no share-link user writes
  // definitions is the routes' right (Who::kNonShare), decided by the guard before this is asked.
  Status MayWrite(const Ctx& ctx, std::string_view project, const std::string& user_id, const std::string& id,
                  DefinitionWrite op) const;
  // Whether the caller may delete tables he did not pick one by one (a catalog's cascade): root and administrators.
  Status MayCascade(const Ctx& ctx, std::string_view project, const std::string& user_id) const;
  // True when the user may see no definition; otherwise narrows the option's filter to the visible ones.
  Result<bool> FilterPermission(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                sql::QueryOption& q) const;
  // Reduces a posted "creator" and "catalog" to their ids.
  static Status AddFormatedList(Json& doc);

  // ---- notices and change logs ----
  // searchRelate/add/<project>/<id> with the lookup-reference properties; the error reports only the encoding.
  Status SendSearchRelateAdd(const Ctx& ctx, std::string_view project, const std::string& id,
                             const Json& schema) const;
  // searchRelate/change/<project>/<id> with the edited and deleted lookup-reference properties.
  Status SendSearchRelateChange(const Ctx& ctx, std::string_view project, const std::string& id,
                                const Json& new_schema, const Json& old_schema) const;
  // The table change log entry, its logHandle notice and the table-event flows. Never fails the operation.
  void WriteTableLog(const Ctx& ctx, std::string_view project, const std::string& request_type,
                     const std::string& remote_addr, const std::string& user_id, const std::string& ops_message,
                     const std::string& ops_type, const std::string& ops_id, const Json& ops_content,
                     const Json& old_data, const std::string& title) const;
  void WriteTableDeleteLog(const Ctx& ctx, std::string_view project, const std::string& request_type,
                           const std::string& remote_addr, const std::string& user_id, const std::string& ops_message,
                           const std::string& ops_type, const std::string& ops_id, const Json& ops_content,
                           const std::string& title) const;

  const std::string& RootUser() const { return deps_.root_user; }
  const user::CallerView* Callers() const { return deps_.callers.get(); }

 private:
  void WriteLog(const Ctx& ctx, std::string_view project, const std::string& request_type,
                const std::string& remote_addr,
                const std::string& user_id, const std::string& ops_message, const std::string& ops_type,
                const std::string& ops_id, const Json& ops_content, const Json* old_data, const std::string& title,
                const char* flow_module) const;
  Result<Json> LoginContext(const Ctx& ctx, std::string_view project, const std::string& user_id) const;
  Status Write(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
               const std::string& request_type, const std::string& id, const std::string& user_id, Json doc,
               WriteKind kind) const;
  // Drops the entity cache entry of a definition (in process and in Redis); the result is not looked at.
  void DropCache(const Ctx& ctx, std::string_view project, const std::string& id) const;
  // The roles whose permission list holds `table_id` itself.
  Result<std::vector<entity::RoleSchema>> RolesHolding(const Ctx& ctx, std::string_view project,
                                                       const std::string& table_id) const;
  // 120020016 around 120230001 when the super-administrator role holds the table: checked before any write.
  Status CheckRolesChangeable(const std::vector<entity::RoleSchema>& roles) const;
  // Rewrites the keys "<old>" and "<old>.<action>": to "<new>..." when `new_id` is given, else removed.
  Status RewriteRoleKeys(const Ctx& ctx, std::string_view project, const std::vector<entity::RoleSchema>& roles,
                         const std::string& old_id, const std::string* new_id) const;
  // The clean-up of everything under a table id in one transaction; `delete_row` also deletes the definition.
  Status Cleanup(const Ctx& ctx, std::string_view project, const entity::Table& stored, bool delete_row,
                 bool device, const std::string& dashboard_user) const;
  Status CleanDeptGrants(const Ctx& ctx, std::string_view project, const entity::TableSchema& def) const;
  Result<Json> Commands(const Ctx& ctx, std::string_view project, const Json& def) const;
  std::string CachedName(const Ctx& ctx, const Json& id) const;
  Result<int64_t> CountRecords(const Ctx& ctx, std::string_view project, const std::string& user_id,
                               const std::string& table_id, const Json& filter) const;
  Result<std::vector<Json>> ReadRecords(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                        const std::string& table_id, const Json& projection) const;
  Result<std::vector<Json>> ReadDefinitions(const Ctx& ctx, std::string_view project,
                                            const std::vector<std::string>& ids) const;
  Json FetchRules(const Ctx& ctx, std::string_view project, const std::vector<std::string>& ids) const;
  void Publish(const Ctx& ctx, const std::vector<std::string>& topic, const std::string& payload) const;

  // The root user or an administrator of the project.
  Result<bool> RootOrAdmin(const Ctx& ctx, std::string_view project, const std::string& user_id) const;

  TableSchemaDeps deps_;
};

// The shaping of a definition document read through the definition row type: "function" decoded, empty standard
// members and unset times dropped, function columns decoded from their JSON text, foreign keys dropped. With
// `kept`, keys outside it are dropped and only kept function columns are filled with an empty document.
Status ShapeDefinition(Json& doc, const Json* kept);

// The typed view of the function blocks a write decodes: the data points of "device" and "computed" with text ids
// and names and a document display setting.
Status CheckFunctionView(const Json& doc);

// The rewriting of a definition query's filter: "catalogId"/"creatorId" to "catalog"/"creator" (with their id and
// name projected), creation and modification time texts to times (400 / 120050006 for one that is no time).
Status RewriteDefinitionFilter(Json& filter, Json& projection);

}  // namespace core::schema
