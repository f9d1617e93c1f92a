// The lossless raw read of records: the rows as the store holds them, under the base table's definition, for the
// backups and the archive restore, which must write back exactly what they read.
#include <algorithm>

#include "frame/base/codes.h"
#include "frame/log/log.h"
#include "schema/row_forms.h"
#include "schema/table_schema_store.h"
#include "tabledata/data_source.h"
#include "tabledata/table_data_service.h"
#include "util/json_text.h"

namespace core::tabledata {
namespace {

// What the raw read needs of a definition: a row type of every stored column that leaves nothing out, and the
// properties whose text holds a list or an object.
struct RawReadForm {
  schema::RowTypePtr type;
  std::vector<std::pair<std::string, std::string>> json_props;  // key, "array" or "object"
};

Result<RawReadForm> RawReadFormOf(const entity::TableSchema& def) {
  auto migration = schema::TableDataMigrationForm(def);
  if (!migration) return Fail(schema::RowTypeFault(migration.error()));
  std::vector<schema::RowColumn> cols = (*migration)->Columns();
  for (auto& c : cols) c.omit_empty = false;
  auto type = schema::RowType::Build(std::move(cols), def.id);
  if (!type) return Fail(schema::RowTypeFault(type.error()));
  RawReadForm form{std::move(*type), {}};
  if (const Json* props = schema::Properties(def)) {
    for (const auto& [key, prop] : props->items()) {
      if (!prop.is_object() || key == "id") continue;
      auto t = prop.find("type");
      if (t == prop.end() || !t->is_string()) continue;
      const auto& name = t->get_ref<const std::string&>();
      if (name == "array" || name == "object") form.json_props.emplace_back(key, name);
    }
  }
  return form;
}

// One stored row in its lossless JSON form.
Result<Json> RawReadJson(const RawReadForm& form, const sql::Row& row) {
  auto out = form.type->ToJson(row);
  if (!out) return Fail(out.error());
  // The type stands a missing value as its zero value: what the store holds as NULL stays out of the document, so
  // that a write of it leaves the column NULL again (a null would be written as the column's zero value).
  for (const auto& c : form.type->Columns()) {
    auto it = row.is_object() ? row.find(c.column) : row.end();
    if (!row.is_object() || it == row.end() || it->is_null()) out->erase(c.json_key);
  }
  for (const auto& [key, kind] : form.json_props) {
    auto it = out->find(key);
    if (it == out->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
    auto parsed = util::ParseJson(it->get_ref<const std::string&>());
    if (!parsed) continue;
    if ((kind == "array" && parsed->is_array()) || (kind == "object" && parsed->is_object())) *it = std::move(*parsed);
  }
  return out;
}

}  // namespace

Result<TableDataService::Page> TableDataService::RawQuery(const Ctx& ctx, std::string_view project,
                                                          const std::string& table_id, bool archive,
                                                          sql::QueryOption query, const std::string& user_id) const {
  if (auto st = query.CheckDepth(); !st) return Fail(st.error());
  if (table_id.find_first_not_of(" \t\r\n\v\f") == std::string::npos) {
    return Fail(New400Response(kCodeTableIdEmpty, "表id为空"));
  }
  auto def = d_.tables->CachedDefinition(ctx, project, table_id);
  if (!def) return Fail(def.error());
  if (!*def) {
    return Fail(New400ErrResponse(kCodeTableMissing, Json{{"id", table_id}}, fmt::format("表ID {} 不存在", table_id)));
  }
  Page page;
  if (ServedByDataSource(**def, "getMany")) return page;
  if (!user_id.empty()) {
    // The view conditions are built over the option's own filter, which they then replace.
    const std::string query_text =
        util::JsonEncode(Json{{"filter", query.filter.is_object() ? query.filter : Json::object()}});
    auto access = PermissionStep(ctx, project, user_id, **def, query_text, &query);
    if (!access) return Fail(access.error());
    if (access->empty) return page;
  }
  auto form = RawReadFormOf(**def);
  if (!form) return Fail(form.error());
  query.project = Json();
  std::vector<sql::Row> rows;
  const std::string table = archive ? ArchiveTable(table_id) : table_id;
  auto n = d_.db->FindFilter(ctx, project, table, query, sql::Dest(rows, &form->type->Model()));
  if (!n) return Fail(n.error());
  page.count = *n;
  page.records.reserve(rows.size());
  for (const auto& row : rows) {
    auto doc = RawReadJson(*form, row);
    if (!doc) return Fail(doc.error());
    page.records.push_back(std::move(*doc));
  }
  return page;
}

Result<Json> TableDataService::RawGet(const Ctx& ctx, std::string_view project, const std::string& table_id,
                                      bool archive, const std::string& id) const {
  sql::QueryOption q;
  q.filter = Json{{"id", id}};
  q.limit = 1;
  auto page = RawQuery(ctx, project, table_id, archive, std::move(q));
  if (!page) return Fail(page.error());
  if (page->records.empty()) return Json();
  return std::move(page->records.front());
}

}  // namespace core::tabledata
