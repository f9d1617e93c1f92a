// The record-id change: the record row, the parent links naming it as child or parent and the caller's focus row
// take the new id in one transaction. Nothing is logged or announced.
#include "frame/base/codes.h"
#include "schema/table_schema_store.h"
#include "sql/client.h"
#include "tabledata/batch_steps.h"
#include "tabledata/table_data_writer.h"
#include "tabledata/table_data_store.h"

namespace core::tabledata {
namespace {

}  // namespace

Status TableDataWriter::Change(const Ctx& ctx, std::string_view project, const std::string& table_id,
                               const std::string& old_id, const std::string& user_id, const Json& doc,
                               std::string* field) const {
  auto refuse = [&](int64_t code, const char* message) {
    if (field != nullptr) *field = "id";
    return Fail(NewResponseWithField(400, "id", code, Json(), message));
  };
  const auto id = doc.is_object() ? doc.find("id") : doc.end();
  if (!doc.is_object() || id == doc.end() || id->is_null() ||
      (id->is_string() && id->get_ref<const std::string&>().empty())) {
    return refuse(kCodeNewIdEmpty, "传入的新记录编号不存在或为空");
  }
  if (!id->is_string()) return refuse(kCodeNewDeviceIdNotText, "传入的新设备编号不是字符串");
  const std::string new_id = id->get<std::string>();
  if (auto st = d_.records->CheckCollection(ctx, project, table_id); !st) return st;
  if (auto st = batch::CheckWriteName(table_id); !st) return st;

  // Renaming a record is an edit of it: an ordinary user needs the edit right on the record.
  auto def_read = batch::ReadDefinition(ctx, *d_.tables, project, table_id,
                                        Json{{"schema", 1}, {"function", 1}, {"permission", 1}});
  if (!def_read) return Fail(def_read.error());
  entity::TableSchema def = *def_read ? std::move(**def_read) : entity::TableSchema();
  if (def.id.empty()) def.id = table_id;
  if (auto st = CheckWriteRights(ctx, project, user_id, kTriggerUser, def, table_id, {old_id}); !st) return st;

  auto run = [&]() -> Status {
    return d_.db->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
      if (auto n = tx.Update(ctx, project, table_id, Json(old_id), sql::Item(Json{{"id", new_id}})); !n) {
        return Fail(n.error());
      }
      sql::QueryOption q;
      q.filter = Json{{"tableDataId", old_id}, {"tableId", table_id}};
      if (auto n = tx.UpdateMany(ctx, project, batch::kLinkTable, q, sql::Item(Json{{"tableDataId", new_id}})); !n) {
        return Fail(n.error());
      }
      q.filter = Json{{"tableParentId", table_id}, {"tableDataParentId", old_id}};
      if (auto n = tx.UpdateMany(ctx, project, batch::kLinkTable, q, sql::Item(Json{{"tableDataParentId", new_id}}));
          !n) {
        return Fail(n.error());
      }
      q.filter = Json{{"tableId", table_id}, {"tableDataId", old_id}, {"userId", user_id}};
      if (auto n = tx.UpdateMany(ctx, project, batch::kFocusTable, q, sql::Item(Json{{"tableDataId", new_id}})); !n) {
        return Fail(n.error());
      }
      return Ok();
    });
  };
  auto st = run();
  if (!st && batch::IsMissingSchema(st.error())) {
    // A project whose records came in raw has no link tables yet: they are made, then the change runs once more.
    if (auto r = batch::RepairLinkTables(ctx, *d_.db, *d_.tables, project, def, false); !r) return r;
    st = run();
  }
  return st;
}

}  // namespace core::tabledata
