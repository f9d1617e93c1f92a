// The per-asset configuration of read records under "_settings": one configuration read per page (or record),
// with every JSON text of a function decoded.
#include <map>

#include "tabledata/record_settings.h"
#include "tabledata/table_data_service.h"
#include "util/json_text.h"

namespace core::tabledata {

namespace {

// Row key -> configuration row, by the row's "tableData" (an id, or an expanded asset's "id").
std::map<std::string, Json> IndexRows(const std::vector<Json>& rows) {
  std::map<std::string, Json> index;
  for (const auto& r : rows) {
    if (!r.is_object() || !r.contains("tableData") || r["tableData"].is_null()) continue;
    const Json& v = r["tableData"];
    Json key = v;
    if (v.is_object()) {
      if (!v.contains("id") || v["id"].is_null()) continue;
      key = v["id"];
    }
    // The dump keeps values of different JSON types apart ("1" is not 1).
    index[key.dump()] = r;
  }
  return index;
}

// The decoded configuration of one record; "createTime"/"modifyTime" of the zero date remove the record's own.
Json SettingsOf(const Json& row, Json& record) {
  Json s = Json::object();
  for (const auto& [k, v] : row.items()) {
    if (k == "id" || k == "tableData" || k == "tableInfo" || !v.is_string()) continue;
    const auto& text = v.get_ref<const std::string&>();
    if (text.empty()) {
      s[k] = Json::object();
      continue;
    }
    if (k == "createTime" || k == "modifyTime") {
      if (text.size() >= 10 && text.compare(0, 10, "0001-01-01") == 0) record.erase(k);
      continue;
    }
    auto parsed = util::ParseJson(text);
    if (parsed && (parsed->is_object() || parsed->is_array())) s[k] = std::move(*parsed);
  }
  return s;
}

}  // namespace

Status AttachRecordSettings(const Ctx& ctx, const TableRecordStore* store, std::string_view project,
                            const std::string& archive, const entity::TableSchema& def,
                            const Json& query_project_origin, const std::vector<Json>& ids,
                            std::vector<Json>& records) {
  if (!def.function || records.empty()) return Ok();
  Json projection = Json{{"tableData", 1}};
  const bool origin = query_project_origin.is_object();
  for (const auto& f : *def.function) {
    if (!origin) break;
    if (query_project_origin.contains("_settings")) projection[f] = query_project_origin["_settings"];
    else if (query_project_origin.contains("_settings." + f)) projection[f] = query_project_origin["_settings." + f];
    else if (query_project_origin.contains(f)) projection[f] = query_project_origin[f];
  }
  if (projection.size() == 1) return Ok();
  sql::QueryOption q;
  q.project = std::move(projection);
  q.filter = Json{{"tableData", Json(ids)}, {"tableInfo", def.id}};
  std::vector<Json> rows;
  if (store == nullptr) return Fail(KindError(ErrorKind::kUnavailable, "table record store missing"));
  auto n = store->Query(ctx, project, archive, def, std::move(q), rows);
  if (!n) return Fail(n.error());
  const auto index = IndexRows(rows);
  for (auto& r : records) {
    if (!r.is_object() || !r.contains("id") || r["id"].is_null()) continue;
    auto it = index.find(r["id"].dump());
    if (it == index.end()) continue;
    r["_settings"] = SettingsOf(it->second, r);
  }
  return Ok();
}

Status AttachRecordSettingsSingle(const Ctx& ctx, const TableRecordStore* store, std::string_view project,
                                  const std::string& archive, const entity::TableSchema& def, const Json& id,
                                  Json& record) {
  Json projection = Json{{"tableData", 1}};
  if (def.function) {
    for (const auto& f : *def.function) projection[f] = 1;
  }
  sql::QueryOption q;
  q.project = std::move(projection);
  q.filter = Json{{"tableData", id}, {"tableInfo", def.id}};
  std::vector<Json> rows;
  if (store == nullptr) return Fail(KindError(ErrorKind::kUnavailable, "table record store missing"));
  auto n = store->Query(ctx, project, archive, def, std::move(q), rows);
  if (!n) return Fail(n.error());
  if (!record.is_object() || !record.contains("id") || record["id"].is_null()) return Ok();
  const auto index = IndexRows(rows);
  auto it = index.find(record["id"].dump());
  record["_settings"] = it == index.end() ? Json::object() : SettingsOf(it->second, record);
  return Ok();
}

Status TableDataService::GetTableRecordField(const Ctx& ctx, std::string_view project, const std::string& archive,
                                             const entity::TableSchema& def, const Json& query_project_origin,
                                             const std::vector<Json>& ids, std::vector<Json>& records) const {
  return AttachRecordSettings(ctx, d_.table_records.get(), project, archive, def, query_project_origin, ids, records);
}

Status TableDataService::GetTableRecordFieldSingle(const Ctx& ctx, std::string_view project,
                                                   const std::string& archive, const entity::TableSchema& def,
                                                   const Json& id, Json& record) const {
  return AttachRecordSettingsSingle(ctx, d_.table_records.get(), project, archive, def, id, record);
}

}  // namespace core::tabledata
