// The records of a user table by query for the caches and the flow helpers: the option is read into a private copy,
// rewritten into the record store's form, read (grouped rows go back as the store answers them), and every record
// is decorated and, when the projection asks for it, given its configuration in one read for the whole list.
#include "localdata/data_local_acquire.h"
#include "localdata/query_rewrite.h"
#include "localdata/record_decorate.h"
#include "schema/table_schema_store.h"
#include "tabledata/record_settings.h"
#include "tabledata/table_data_store.h"

namespace core::localdata {

Result<Json> DataLocalAcquire::QueryData(const Ctx& ctx, const std::string& project_id, const std::string& table_id,
                                         const Json& query) {
  if (!d_.tables || !d_.records) {
    return Fail(KindError(ErrorKind::kUnavailable, "本地数据访问未配置: record"));
  }
  auto parsed = sql::QueryOption::FromJson(query.is_null() ? Json::object() : query);
  if (!parsed) return Fail(parsed.error());
  sql::QueryOption q = std::move(*parsed);
  if (auto st = q.CheckDepth(); !st) return Fail(st.error());
  if (!q.project.is_object()) q.project = Json::object();
  if (!q.filter.is_object()) q.filter = Json::object();
  const Json requested = q.project;

  if (auto st = d_.records->CheckCollection(ctx, project_id, table_id); !st) return Fail(st.error());
  auto cols = tabledata::GetTableSchemaColsNameMap(ctx, *d_.tables, project_id, table_id);
  if (!cols) return Fail(cols.error());
  auto shape = ReadShape(ctx, project_id, table_id, &q.filter);
  if (!shape) return Fail(shape.error());
  shape->columns = std::move(*cols);

  for (const auto& label : shape->digest.display_fields) q.project[label] = 1;
  if (auto st = RewriteRecordQuery(q, shape->digest.relate_mapping, shape->digest.show_fields, shape->columns); !st) {
    return Fail(st.error());
  }

  const bool grouped = (q.group_fields.is_object() && !q.group_fields.empty()) ||
                       (q.group_by.is_object() && !q.group_by.empty());
  std::vector<Json> rows;
  if (grouped) {
    if (auto n = d_.records->QueryGroup(ctx, project_id, table_id, shape->def, q, rows); !n) return Fail(n.error());
    return Json(std::move(rows));
  }
  if (auto n = d_.records->Query(ctx, project_id, table_id, q, shape->digest.relate_mapping, shape->def, rows); !n) {
    return Fail(n.error());
  }

  if (auto st = AddDepartments(ctx, project_id, *shape); !st) return Fail(st.error());
  std::vector<Json> ids;
  for (auto& r : rows) {
    if (r.is_object() && r.contains("id") && !r["id"].is_null()) ids.push_back(r["id"]);
    DecorateListRecord(ctx, project_id, *shape, d_.people.get(), table_id, requested, r);
  }
  if (auto st = tabledata::AttachRecordSettings(ctx, d_.table_records.get(), project_id, "", shape->def, requested,
                                                ids, rows);
      !st) {
    return Fail(st.error());
  }
  return Json(std::move(rows));
}

}  // namespace core::localdata
