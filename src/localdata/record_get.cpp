// One record of a user table by id for the caches and the flow helpers: the table checked, its definition
// analysed, the record read with its relations, decorated in one pass and given its configuration.
#include "entity/base.h"
#include "localdata/collaborators.h"
#include "localdata/data_local_acquire.h"
#include "localdata/record_decorate.h"
#include "schema/table_schema_store.h"
#include "tabledata/record_settings.h"
#include "tabledata/table_data_store.h"

namespace core::localdata {

Result<RecordShape> DataLocalAcquire::ReadShape(const Ctx& ctx, const std::string& project,
                                                const std::string& table_id, Json* filter) const {
  sql::QueryOption q;
  q.filter = Json{{"id", table_id}};
  q.project = Json{{"schema", 1}, {"permission", 1}, {"function", 1}};
  std::vector<entity::Table> rows;
  if (auto n = d_.tables->Query(ctx, project, q, rows); !n) return Fail(n.error());
  RecordShape shape;
  if (!rows.empty()) {
    if (auto st = shape.def.FromEntity(rows.front()); !st) return Fail(st.error());
  }
  Json no_filter = Json::object();
  shape.digest = tabledata::DigestDefinition(shape.def, filter != nullptr ? *filter : no_filter);
  shape.parents = tabledata::TableDataStore::GetParentRecordFieldMap(shape.def);
  return shape;
}

Status DataLocalAcquire::AddDepartments(const Ctx& ctx, const std::string& project, RecordShape& shape) const {
  auto tables = d_.tables->GetDeptTypeTable(ctx, project);
  if (!tables) return Fail(tables.error());
  tabledata::DeptTableSet set;
  for (const auto& t : *tables) {
    set[t.id] = true;
    if (t.id == "department") shape.has_department_table = true;
  }
  shape.dept_fields = tabledata::TableDataStore::GetNewTableDeptFieldMap(shape.def, set);
  shape.dept_table_fields = tabledata::TableDataStore::GetNewDeptIDTableDeptFieldMap(shape.def, set);
  return Ok();
}

Result<std::string> DataLocalAcquire::GetData(const Ctx& ctx, const std::string& project_id,
                                              const std::string& table_id, const Json& record_id) {
  if (!d_.tables || !d_.records) return Fail(Missing("record"));
  if (auto st = d_.records->CheckCollection(ctx, project_id, table_id); !st) return Fail(st.error());
  auto shape = ReadShape(ctx, project_id, table_id, nullptr);
  if (!shape) return Fail(shape.error());
  // Record ids are texts; a number the caller holds names the same record.
  const Json id = record_id.is_string() ? record_id : Json(entity::ToString(record_id));
  auto record = d_.records->Get(ctx, project_id, table_id, id, shape->def, shape->digest.relate_mapping);
  if (!record) return Fail(record.error());
  // The store answers a row it did not find as the row type's zero values; handed on, the caches would keep a
  // record without an id under the asked one.
  if (!record->is_object() || !record->contains("id") || entity::ToString((*record)["id"]).empty()) {
    return Fail(errs::NotFound());
  }
  auto cols = tabledata::GetTableSchemaColsNameMap(ctx, *d_.tables, project_id, shape->def.id);
  if (!cols) return Fail(cols.error());
  shape->columns = std::move(*cols);
  if (auto st = AddDepartments(ctx, project_id, *shape); !st) return Fail(st.error());

  DecorateRecord(ctx, project_id, *shape, d_.people.get(), *record);
  if (auto st = tabledata::AttachRecordSettingsSingle(ctx, d_.table_records.get(), project_id, "", shape->def, id,
                                                      *record);
      !st) {
    return Fail(st.error());
  }
  return entity::EncodeJson(*record);
}

}  // namespace core::localdata
