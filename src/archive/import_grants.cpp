#include "archive/import_grants.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "schema/table_schema_store.h"
#include "sql/client.h"
#include "tabledata/table_data_writer.h"
#include "tabledata/dept_upkeep.h"
#include "tabledata/table_data_store.h"
#include "util/json_text.h"

namespace core::archive {
namespace {

// A stored settings text decoded as the list of objects it must be (null entries pass, as the platform's decoder
// lets them).
Result<Json> ObjectList(const std::string& text, std::string_view key) {
  auto v = util::ParseJson(text);
  if (!v) return Fail(Errorf(fmt::format("{}: {}", key, v.error().Text())));
  if (!v->is_array()) {
    return Fail(Errorf(fmt::format("{}: json: cannot unmarshal {} into a list of objects", key, v->type_name())));
  }
  for (const auto& e : *v) {
    if (!e.is_object() && !e.is_null()) {
      return Fail(Errorf(fmt::format("{}: json: cannot unmarshal {} into an object", key, e.type_name())));
    }
  }
  return std::move(*v);
}

const Json* TextMember(const Json& doc, const char* key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  return it == doc.end() || !it->is_string() ? nullptr : &*it;
}

// The "id" texts of the object elements of a department field's value (none when it is no list).
std::set<std::string> DepartmentIds(const Json& value) {
  std::set<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& e : value) {
    if (const Json* id = TextMember(e, "id")) out.insert(id->get<std::string>());
  }
  return out;
}

}  // namespace

Result<std::optional<std::string>> GrantImportedRecord(const Json& dept, const std::string& table_id,
                                                       const std::string& table_title, const std::string& record_id,
                                                       const Json& name) {
  using Out = std::optional<std::string>;
  // A department that sees the whole table needs no grant of its records.
  const Json* whole = TextMember(dept, "tableSetting");
  if (whole != nullptr && !whole->get_ref<const std::string&>().empty()) {
    auto list = ObjectList(whole->get<std::string>(), "tableSetting");
    if (!list) return Fail(list.error());
    for (const auto& e : *list) {
      if (const Json* id = TextMember(e, "id"); id != nullptr && id->get_ref<const std::string&>() == table_id) {
        return Out();
      }
    }
  }
  // The record read leaves empty texts out: a department without the key holds the empty text (or nothing), which
  // starts a new list, as the record writes' grants take it.
  Json entries = Json::array();
  if (dept.is_object() && dept.contains("tableDataSetting")) {
    const Json& single = dept["tableDataSetting"];
    if (!single.is_string()) return Out();
    if (!single.get_ref<const std::string&>().empty()) {
      auto list = ObjectList(single.get<std::string>(), "tableDataSetting");
      if (!list) return Fail(list.error());
      entries = std::move(*list);
    }
  }
  if (!tabledata::AddRecordGrant(entries, table_id, table_title, record_id, name)) return Out();
  return Out(util::JsonEncode(entries));
}

Status GrantImportedRecords(const Ctx& ctx, const ImportGrantSources& from, std::string_view project,
                            const entity::TableSchema& def, const std::vector<Json>& created) {
  // 1-2. The department tables, and the fields of this table that name their records.
  auto dept_tables = from.tables->GetDeptTypeTable(ctx, project);
  if (!dept_tables) return Fail(dept_tables.error());
  tabledata::DeptTableSet set;
  for (const auto& t : *dept_tables) set[t.id] = true;
  const auto fields = tabledata::TableDataStore::GetNewTableDeptFieldMap(def, set);
  if (fields.empty()) return Ok();

  // Their definitions.
  std::vector<std::string> ids;
  for (const auto& [field, table] : fields) {
    if (std::find(ids.begin(), ids.end(), table) == ids.end()) ids.push_back(table);
  }
  sql::QueryOption q;
  q.filter = Json{{"id", ids}};
  q.project = Json{{"schema", 1}, {"function", 1}, {"id", 1}, {"title", 1}};
  std::vector<entity::Table> rows;
  if (auto n = from.tables->Query(ctx, project, q, rows); !n) return Fail(n.error());
  std::map<std::string, entity::TableSchema> defs;
  for (const auto& r : rows) {
    entity::TableSchema d;
    if (auto st = d.FromEntity(r); !st) return Fail(st.error());
    defs[d.id] = std::move(d);
  }

  // Every department record of each table, once per import: the grants below change these copies as they go.
  std::map<std::string, std::vector<Json>> departments;
  for (const auto& [field, table] : fields) {
    auto d = defs.find(table);
    if (d == defs.end() || departments.contains(table)) continue;
    sql::QueryOption read;
    read.project = Json{{"id", 1}, {"tableSetting", 1}, {"tableDataSetting", 1}};
    std::vector<Json> list;
    if (auto n = from.records->Query(ctx, project, table, read, tabledata::RelateMapping(), d->second, list); !n) {
      return Fail(n.error());
    }
    departments.emplace(table, std::move(list));
  }

  // 5-6. One transaction per created record and field, also when the field names no department.
  for (const auto& doc : created) {
    const Json* rid = TextMember(doc, "id");
    if (rid == nullptr) continue;
    const std::string record_id = rid->get<std::string>();
    const Json name = doc.is_object() ? doc.value("name", Json()) : Json();
    for (const auto& [field, table] : fields) {
      auto loaded = departments.find(table);
      if (loaded == departments.end()) continue;
      const std::set<std::string> named = DepartmentIds(doc.is_object() ? doc.value(field, Json()) : Json());
      std::vector<std::pair<Json*, std::string>> changed;
      auto st = from.db->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
        changed.clear();
        for (auto& dept : loaded->second) {
          const Json* did = TextMember(dept, "id");
          if (did == nullptr || !named.contains(did->get<std::string>())) continue;
          auto value = GrantImportedRecord(dept, def.id, def.title, record_id, name);
          if (!value) return Fail(value.error());
          if (!*value) continue;
          if (auto n = tx.Update(ctx, project, table, *did, sql::Item(Json{{"tableDataSetting", **value}})); !n) {
            return Fail(n.error());
          }
          changed.emplace_back(&dept, std::move(**value));
        }
        return Ok();
      });
      if (!st) return Fail(Wrap400ErrResponse(st.error(), kCodeTxFailed, Json(), ""));
      // Committed: the next records of the run start from the grants as they now stand.
      for (auto& [dept, value] : changed) (*dept)["tableDataSetting"] = std::move(value);
    }
  }
  return Ok();
}

}  // namespace core::archive
