// Deletion of a table definition with every cascade over what hangs on its id, and the clean-up that the id change
// shares with it.
#include <fmt/format.h>

#include "auth/role_service.h"
#include "entity/role.h"
#include "entity/system_variable.h"
#include "entity/table.h"
#include "frame/base/codes.h"
#include "frame/log/log.h"
#include "schema/role_keys.h"
#include "schema/service_util.h"
#include "schema/table_schema_service.h"
#include "sql/client.h"
#include "tabledata/table_data_store.h"
#include "util/json_text.h"

namespace core::schema {
namespace {

// Builds the model once per type, on first use, and hands out a reference that stays valid for the
// life of the program. Cleanup relies on that when it stores the addresses in its list.
template <class R>
const sql::TableModel& ModelOf() {
  static const sql::TableModel m = R::Model();
  return m;
}

// Runs on the caller's transaction handle, so the deletion stands or falls with the rest of that
// transaction. Callers here test only for failure; matching zero rows is not an error.
Result<int64_t> DeleteWhere(sql::SimpleClient& tx, const Ctx& ctx, std::string_view project, std::string_view table,
                            Json filter) {
  sql::QueryOption q;
  q.filter = std::move(filter);
  return tx.DeleteFilter(ctx, project, table, q);
}

// The first "device" or "dataAuth" of the function list decides what kind of table it is.
void TableKind(const entity::TableSchema& def, bool& device, bool& dept) {
  // Both flags are reset first, so an absent list means neither kind. They are never both true:
  // ["device","dataAuth"] sets device only, because the scan stops at the first match.
  device = dept = false;
  if (!def.function) return;
  for (const auto& f : *def.function) {
    if (f == "device") {
      device = true;
      return;
    }
    if (f == "dataAuth") {
      dept = true;
      return;
    }
  }
}

}  // namespace

Result<std::vector<entity::RoleSchema>> TableSchemaService::RolesHolding(const Ctx& ctx, std::string_view project,
                                                                         const std::string& table_id) const {
  // The schema:: prefix is required: inside the class the bare name finds this member, not the
  // free function. The role service pointer may be null here.
  return schema::RolesHolding(deps_.roles.get(), ctx, project, deps_.root_user, table_id);
}

Status TableSchemaService::CheckRolesChangeable(const std::vector<entity::RoleSchema>& roles) const {
  return schema::CheckRolesChangeable(roles);
}

Status TableSchemaService::RewriteRoleKeys(const Ctx& ctx, std::string_view project,
                                           const std::vector<entity::RoleSchema>& roles, const std::string& old_id,
                                           const std::string* new_id) const {
  // This test precedes the service check so that a table no role refers to can be deleted or
  // renamed without a role service.
  if (roles.empty()) return Ok();
  if (!deps_.roles) return Fail(KindError(ErrorKind::kUnavailable, "角色服务不可用,无法处理表的角色权限"));
  return schema::RewriteRoleKeys(*deps_.roles, ctx, project, deps_.root_user, roles, old_id, new_id);
}

// Removes what hangs on the stored id in one transaction. Delete passes delete_row as true; the id
// change passes false, because its row already lives under the new id and only the leftovers of
// the old one must go.
Status TableSchemaService::Cleanup(const Ctx& ctx, std::string_view project, const entity::Table& stored,
                                   bool delete_row, bool device, const std::string& dashboard_user) const {
  const std::string& t = stored.id;
  // Kept as a lambda because it may run twice. A second run repeats every step from the start, so
  // it relies on the failed transaction having left nothing behind.
  auto run = [&] {
    return deps_.store->DB().Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
      if (delete_row) {
        if (auto n = DeleteWhere(tx, ctx, project, entity::Table::TableName(), Json{{"id", t}}); !n) {
          return Fail(n.error());
        }
      }
      // table_record_schema appears twice because a table can be named in either column, as the
      // table itself or as the parent.
      const std::pair<const char*, const char*> links[] = {{"table_dashboard", "tableId"},
                                                            {"table_relations", "tableId"},
                                                            {"table_record", "tableInfo"},
                                                            {"table_record_schema", "tableId"},
                                                            {"table_record_schema", "tableParentId"}};
      for (const auto& [table, column] : links) {
        if (auto n = DeleteWhere(tx, ctx, project, table, Json{{column, t}}); !n) return Fail(n.error());
      }
      // The dashboards go on this transaction's handle: their own link rows are among those deleted above.
      for (const auto& dashboard : stored.dashboard_ids) {
        // The dashboard service is used without a null check. Callers must have refused beforehand
        // when dashboard_ids is not empty and no service is set, as both Delete and the id change
        // do.
        if (auto st = deps_.dashboards->DeleteDashboard(ctx, tx, project, dashboard_user, dashboard); !st) return st;
      }
      if (device) {
        if (auto n = DeleteWhere(tx, ctx, project, entity::SystemVariable::TableName(), Json{{"id", t}}); !n) {
          return Fail(n.error());
        }
      }
      return Ok();
    });
  };
  auto st = run();
  // Only a missing table leads to a retry, and only one; any other error, or a second failure,
  // goes to the caller.
  if (!st && Is(st.error(), ErrorKind::kMissingTable)) {
    // A project that never stored links, parent links or variables has no such tables yet: make them and retry.
    auto& db = deps_.store->DB();
    // Must cover every table the transaction deletes from besides the definitions and the
    // dashboards' own. A link table added to the list above needs its model here as well, or the
    // retry fails just like the first run.
    for (auto [name, model] : {std::pair{"table_dashboard", &ModelOf<entity::TableDashboard>()},
                               std::pair{"table_relations", &ModelOf<entity::TableRelations>()},
                               std::pair{"table_record", &ModelOf<entity::TableRecord>()},
                               std::pair{"table_record_schema", &ModelOf<entity::TableDataParent>()},
                               std::pair{"system_variable", &ModelOf<entity::SystemVariable>()}}) {
      if (auto m = db.UpdateTable(ctx, project, name, model); !m) return Fail(Wrap400Err(m.error(), kCodeTxFailed));
    }
    if (!stored.dashboard_ids.empty() && deps_.dashboards) {
      if (auto m = deps_.dashboards->PrepareTables(ctx, project); !m) return Fail(Wrap400Err(m.error(), kCodeTxFailed));
    }
    st = run();
  }
  // Done before the result is checked, so definitions are forgotten after a failed transaction
  // too. For delete_row false the id change has already done this itself.
  if (delete_row) deps_.store->ForgetDefinitions(project);
  if (!st) return Fail(Wrap400Err(st.error(), kCodeTxFailed));
  return Ok();
}

// Strips the deleted table from the grants kept in department records. It finds the department
// tables this definition refers to, reads their records and rewrites each "tableSetting" list
// without entries for def.id. It uses deps_.records unchecked, so Delete makes sure of it before
// calling.
Status TableSchemaService::CleanDeptGrants(const Ctx& ctx, std::string_view project,
                                           const entity::TableSchema& def) const {
  auto dept_tables = deps_.store->GetDeptTypeTable(ctx, project);
  if (!dept_tables) return Fail(dept_tables.error());
  tabledata::DeptTableSet set;
  for (const auto& d : *dept_tables) set[d.id] = true;
  const auto fields = tabledata::TableDataStore::GetNewTableDeptFieldMap(def, set);
  if (fields.empty()) return Ok();
  std::vector<std::string> ids;
  for (const auto& [_, table] : fields) ids.push_back(table);
  sql::QueryOption q;
  q.filter = Json{{"id", ids}};
  q.project = Json{{"id", 1}, {"title", 1}, {"schema", 1}, {"function", 1}};
  std::vector<entity::Table> rows;
  if (auto n = deps_.store->Query(ctx, project, q, rows); !n) return Fail(n.error());
  for (const auto& [_, table] : fields) {
    auto row = std::find_if(rows.begin(), rows.end(), [&](const entity::Table& r) { return r.id == table; });
    // All department definitions were fetched in one query; a table whose definition did not come
    // back is skipped, not treated as an error.
    if (row == rows.end()) continue;
    entity::TableSchema dept_def;
    if (auto st = dept_def.FromEntity(*row); !st) return st;
    sql::QueryOption read;
    read.project = Json{{"id", 1}, {"tableSetting", 1}, {"tableDataSetting", 1}};
    std::vector<Json> records;
    if (auto n = deps_.records->Query(ctx, project, table, read, {}, dept_def, records); !n) return Fail(n.error());
    // Each department table gets its own transaction. If a later table fails, the earlier ones
    // keep their changes, and running this again only touches records that still hold the id.
    auto st = deps_.store->DB().Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
      for (const auto& rec : records) {
        const std::string rec_id = detail::Text(rec, "id");
        const std::string setting = detail::Text(rec, "tableSetting");
        if (rec_id.empty() || setting.empty()) continue;
        auto parsed = util::ParseJson(setting);
        if (!parsed) return Fail(Errorf("部门授权配置解析失败," + parsed.error().Text()));
        const Json decoded = std::move(*parsed);
        if (!decoded.is_array()) return Fail(Errorf("部门授权配置不是列表"));
        Json kept = Json::array();
        for (const auto& entry : decoded) {
          auto eid = entry.is_object() ? entry.find("id") : entry.end();
          // Only objects with a text id other than def.id survive. With def.id "B", entries for
          // "A", "B" and "C" become "A" and "C"; an entry without a text id is dropped too.
          if (entry.is_object() && eid != entry.end() && eid->is_string() && eid->get<std::string>() != def.id) {
            kept.push_back(entry);
          }
        }
        // Comparing sizes is enough because kept is a subset of decoded in the same order: 3
        // entries against 3 means nothing was removed and the write is spared.
        if (kept.size() == decoded.size()) continue;
        const sql::Row change{{"tableSetting", kept.dump()}};
        if (auto n = tx.Update(ctx, project, table, rec_id, sql::Item(change)); !n) return Fail(n.error());
      }
      return Ok();
    });
    if (!st) return Fail(Wrap400Err(st.error(), kCodeTxFailed));
  }
  return Ok();
}

Status TableSchemaService::Delete(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                                  const std::string& request_type, const std::string& id,
                                  const std::string& user_id) const {
  if (id.empty()) return Fail(New400Response(kCodeTableIdEmpty, "表id为空"));
  auto stored = deps_.store->Get(ctx, project, id);
  if (!stored) return Fail(stored.error());
  // The store reports an unknown id as a row with an empty id, not as an error, so this case needs
  // its own test.
  if (stored->id.empty()) {
    return Fail(WithKind(New400ErrResponse(kCodeTableMissing, Json{{"id", id}}, fmt::format("表ID {} 不存在", id)),
                         ErrorKind::kNotFound));
  }
  entity::TableSchema def;
  // Decoded while the row still exists: the grant clean-up and the delete log at the end both work
  // from this copy.
  if (auto st = def.FromEntity(*stored); !st) return st;
  bool device = false, dept = false;
  TableKind(def, device, dept);

  // Everything the cascade needs is checked before the first deletion: a cascade that stops halfway leaves
  // records gone under a definition that is still there.
  if (!deps_.eraser) {
    return Fail(KindError(ErrorKind::kUnavailable, fmt::format("表数据删除服务不可用,表 {} 未删除", id)));
  }
  if (!stored->dashboard_ids.empty() && !deps_.dashboards) {
    return Fail(KindError(ErrorKind::kUnavailable, fmt::format("画面删除服务不可用,表 {} 关联画面,未删除", id)));
  }
  // Records are read only by CleanDeptGrants, which is skipped for department tables, so those can
  // be deleted without a reader.
  if (!dept && !deps_.records) {
    return Fail(KindError(ErrorKind::kUnavailable, fmt::format("表数据读取不可用,表 {} 未删除", id)));
  }
  // Roles are collected and tested now because a refusal after the clean-up would come too late;
  // the same list is rewritten further down.
  auto roles = RolesHolding(ctx, project, id);
  if (!roles) return Fail(roles.error());
  if (auto st = CheckRolesChangeable(*roles); !st) return st;

  // A definition stored under a system table's id before such ids were refused goes alone: the system table's rows
  // and the table itself stay.
  const bool system_table = auth::IsProjectTable(id);
  if (!system_table) {
    // Runs before Cleanup and outside its transaction. If it fails, the definition is still stored
    // and the deletion can be requested again.
    if (auto st = deps_.eraser->DeleteAllRecords(ctx, project, id); !st) return st;
  }
  if (auto st = Cleanup(ctx, project, *stored, true, device, user_id); !st) return st;
  // Covers the early returns below: from here on the definition row is gone, so cached data for
  // the id must go even when a later step fails.
  detail::ScopeGuard drop([&] { DropCache(ctx, project, id); });
  // The role service writes in transactions of its own, so it runs once the clean-up has let go of its rows.
  if (auto st = RewriteRoleKeys(ctx, project, *roles, id, nullptr); !st) {
    return Fail(Wrap400Err(st.error(), kCodeTxFailed));
  }
  if (!system_table) {
    if (auto st = deps_.store->DB().DropTable(ctx, project, id); !st) return st;
  }
  // The guard fires only on return, which would be after the notice. Dropping here as well keeps
  // listeners that react to it from finding the old entry.
  DropCache(ctx, project, id);
  Publish(ctx, {"searchRelate", "delete", std::string(project), id}, "");
  if (!dept) {
    if (auto st = CleanDeptGrants(ctx, project, def); !st) return st;
  }
  // Requests of the service type leave no delete log. A failure in any step above returns earlier,
  // so the log records completed deletions only.
  if (request_type != kRequestTypeService) {
    WriteTableDeleteLog(ctx, project, request_type, remote_addr, user_id, "表删除", "表删除", id, def.ToJson(),
                        def.title);
  }
  return Ok();
}

}  // namespace core::schema
