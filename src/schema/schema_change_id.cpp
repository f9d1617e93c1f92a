// The id change of a table definition: the row keeps its content under the new id, and everything that hung on the
// old id goes.
#include <fmt/format.h>

#include "entity/table.h"
#include "schema/service_util.h"
#include "schema/table_schema_service.h"
#include "sql/client.h"

namespace core::schema {

Status TableSchemaService::Change(const Ctx& ctx, std::string_view project, const std::string& id,
                                  const Json& doc) const {
  const std::string new_id = detail::Text(doc, "id");
  if (new_id.empty()) return Fail(New400Response(kCodeIdPropertyType, "表id字段不存在或非字符串"));
  auto stored = deps_.store->Get(ctx, project, id);
  if (!stored) return Fail(stored.error());
  // Renaming nothing would only announce a deletion that never happened.
  if (stored->id.empty()) {
    return Fail(WithKind(New400ErrResponse(kCodeTableMissing, Json{{"id", id}}, fmt::format("表ID {} 不存在", id)),
                         ErrorKind::kNotFound));
  }
  if (auto st = detail::RefuseSystemTableID(new_id); !st) return st;
  if (auto st = deps_.store->CheckID(ctx, project, new_id, id); !st) return st;
  entity::TableSchema def;
  if (auto st = def.FromEntity(*stored); !st) return st;
  const bool device = detail::HasFunction(def.function, "device");
  const bool same = new_id == stored->id;
  std::vector<entity::RoleSchema> roles;
  if (!same) {
    if (!stored->dashboard_ids.empty() && !deps_.dashboards) {
      return Fail(KindError(ErrorKind::kUnavailable, fmt::format("画面删除服务不可用,表 {} 关联画面,未修改", id)));
    }
    auto holding = RolesHolding(ctx, project, stored->id);
    if (!holding) return Fail(holding.error());
    if (auto st = CheckRolesChangeable(*holding); !st) return st;
    roles = std::move(*holding);
  }

  auto st = deps_.store->DB().Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    const sql::Row change{{"id", new_id}};
    if (auto n = tx.Update(ctx, project, entity::Table::TableName(), stored->id, sql::Item(change)); !n) {
      return Fail(n.error());
    }
    return Ok();
  });
  deps_.store->ForgetDefinitions(project);
  if (!st) return Fail(Wrap400Err(st.error(), kCodeTxFailed));
  if (same) return Ok();

  detail::ScopeGuard drop([&] {
    DropCache(ctx, project, stored->id);
    DropCache(ctx, project, new_id);
  });
  if (auto c = Cleanup(ctx, project, *stored, false, device, deps_.root_user); !c) return c;
  if (auto r = RewriteRoleKeys(ctx, project, roles, stored->id, nullptr); !r) {
    return Fail(Wrap400Err(r.error(), kCodeTxFailed));
  }
  // A definition stored under a system table's id before such ids were refused leaves that table in place.
  if (!auth::IsProjectTable(stored->id)) {
    if (auto d = deps_.store->DB().DropTable(ctx, project, stored->id); !d) return d;
  }
  Publish(ctx, {"searchRelate", "delete", std::string(project), stored->id}, "");
  if (auto a = SendSearchRelateAdd(ctx, project, new_id, def.schema); !a) {
    // The add notice is best effort: the id change is already stored.
    (void)a;
  }
  return Ok();
}

}  // namespace core::schema
