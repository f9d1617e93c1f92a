// The add-permission probe: the table's right-to-add rule applied to the caller, answered instead of writing.
#include "entity/permission.h"
#include "entity/user.h"
#include "schema/table_schema_store.h"
#include "tabledata/batch_steps.h"
#include "tabledata/table_data_writer.h"
#include "tabledata/permission_service.h"
#include "user/user_store.h"

namespace core::tabledata {

// Answers by turning the question into a user query: the permission service shapes a filter that
// starts from the caller's own id, and the caller may add when the users table returns a row for
// it. The root user and administrators leave before the table definition is read.
Result<Json> TableDataWriter::CheckAdd(const Ctx& ctx, std::string_view project, const std::string& table_id,
                                       const std::string& user_id) const {
  const Json yes{{"addPermission", true}};
  if (!d_.root_user.empty() && user_id == d_.root_user) return yes;
  Status err = Ok();
  if (IsAdmin(ctx, project, user_id, &err)) return yes;
  // A false from IsAdmin can also mean that the lookup failed; err tells the two apart, so a
  // failed lookup is not taken for an ordinary user.
  if (!err) return Fail(err.error());

  auto def_read =
      batch::ReadDefinition(ctx, *d_.tables, project, table_id, Json{{"schema", 1}, {"permission", 1}, {"creator", 1}});
  if (!def_read) return Fail(def_read.error());
  if (!*def_read) return Fail(New400Response(kCodeNoDefinition, "未查询到对应的表定义"));
  const entity::TableSchema& def = **def_read;
  // A table is open to everybody when it has no add rule, and also when no creator id is known to
  // evaluate the rule against.
  if (def.permission.is_null() || def.permission.empty() || !def.creator || def.creator->id.empty()) return yes;

  const Error denied = New400Response(kCodeAddDenied, "当前用户不能进行添加操作");
  // Without the permission service a restricted table admits nobody but the root user and administrators.
  if (!d_.permissions || !d_.users) return Fail(denied);
  auto info = d_.permissions->GetCurrentUserInfo(ctx, project, user_id);
  if (!info) return Fail(info.error());
  const bool is_app = info->is_object() && info->value("isApp", Json()) == Json(true);
  auto row = d_.users->Get(ctx, project, def.creator->id);
  if (!row) return Fail(row.error());
  entity::UserSchema creator;
  if (auto st = creator.FromEntity(*row); !st) return Fail(st.error());
  // A creator loaded without an id answers false as a normal result, whereas a caller who doesn't
  // match gets the denied error.
  if (creator.id.empty()) return Json{{"addPermission", false}};

  Json permissions = Json::array({def.permission});
  const std::string query_text = Json{{"filter", {{"id", user_id}}}}.dump();
  auto doc =
      is_app ? d_.permissions->FilterPermissionDataSQLAddAppV2(ctx, project, query_text, creator, permissions, "add")
             : d_.permissions->FilterPermissionDataSQLAddV2(ctx, project, query_text, creator, permissions, "add");
  if (!doc) return Fail(doc.error());
  sql::QueryOption q;
  q.filter = doc->is_object() ? doc->value("filter", Json::object()) : Json::object();
  if (!q.filter.is_object()) q.filter = Json::object();
  // Set after the service's filter is taken over, so it replaces a type found there.
  if (is_app) q.filter["type"] = "app";
  auto found = d_.users->Query(ctx, project, q);
  if (!found) return Fail(found.error());
  if (found->rows.empty()) return Fail(denied);
  return yes;
}

}  // namespace core::tabledata
