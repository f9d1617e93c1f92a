// The department and user relation fields of a table definition, and the departments or users its records name.
#include <set>

#include "tabledata/store_util.h"
#include "tabledata/table_data_store.h"

namespace core::tabledata {
namespace {

const Json* PropertiesOf(const entity::TableSchema& def) {
  if (!def.schema.is_object()) return nullptr;
  auto it = def.schema.find("properties");
  if (it == def.schema.end() || !it->is_object()) return nullptr;
  return &*it;
}

std::string RelationFieldsText(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool HasText(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string();
}

// The text relate.id of a property, when relate is a document holding one.
std::optional<std::string> RelateId(const Json& p) {
  auto it = p.find("relate");
  if (it == p.end() || !it->is_object()) return std::nullopt;
  if (!HasText(*it, "id")) return std::nullopt;
  return RelationFieldsText(*it, "id");
}

template <class Pred>
std::string FirstKey(const entity::TableSchema& def, Pred&& pred) {
  const Json* props = PropertiesOf(def);
  if (props == nullptr) return {};
  for (const auto& [k, p] : props->items()) {
    if (p.is_object() && pred(p)) return k;
  }
  return {};
}

bool IsBuiltInDept(const Json& p) {
  const std::string type = RelationFieldsText(p, "type");
  return (type == "object" || type == "array") && HasText(p, "relateTo") &&
         RelationFieldsText(p, "relateTo") == "Department";
}
bool IsBuiltInUser(const Json& p) {
  return RelationFieldsText(p, "type") == "object" && HasText(p, "relateTo") &&
         RelationFieldsText(p, "relateTo") == "User";
}

}  // namespace

std::string TableDataStore::GetTableDeptField(const entity::TableSchema& def) { return FirstKey(def, IsBuiltInDept); }

std::string TableDataStore::GetTableUserField(const entity::TableSchema& def) { return FirstKey(def, IsBuiltInUser); }

std::map<std::string, std::string> TableDataStore::GetNewTableDeptFieldMap(const entity::TableSchema& def,
                                                                           const DeptTableSet& dept_tables) {
  std::map<std::string, std::string> out;
  const Json* props = PropertiesOf(def);
  if (props == nullptr) return out;
  for (const auto& [k, p] : props->items()) {
    if (!p.is_object() || RelationFieldsText(p, "type") != "array") continue;
    auto id = RelateId(p);
    if (id && dept_tables.count(*id) > 0) out[k] = *id;
  }
  return out;
}

std::map<std::string, std::string> TableDataStore::GetNewDeptIDTableDeptFieldMap(const entity::TableSchema& def,
                                                                                 const DeptTableSet& dept_tables) {
  std::map<std::string, std::string> out;
  for (const auto& [k, id] : GetNewTableDeptFieldMap(def, dept_tables)) out[id] = k;
  return out;
}

bool TableDataStore::IsTableDeptField(const entity::TableSchema& def, const std::string& field,
                                      const DeptTableSet& dept_tables) {
  return GetNewTableDeptFieldMap(def, dept_tables).count(field) > 0;
}

std::string TableDataStore::GetNewTableDeptField(const entity::TableSchema& def, const std::string& dept_table_id) {
  return FirstKey(def, [&](const Json& p) {
    auto id = RelateId(p);
    return RelationFieldsText(p, "type") == "array" && id && *id == dept_table_id;
  });
}

Result<std::vector<std::string>> TableDataStore::RelatedIds(const Ctx& ctx, std::string_view project, const Json& ids,
                                                            const entity::TableSchema& def,
                                                            const std::string& field) const {
  std::vector<std::string> out;
  if (field.empty()) return out;
  sql::QueryOption q;
  q.filter = Json{{"id", ids}};
  q.project = Json{{field, 1}};
  std::vector<Json> records;
  auto n = Query(ctx, project, def.id, q, RelateMapping{}, def, records);
  if (!n) return Fail(n.error());
  std::set<std::string> seen;
  auto add = [&](const Json& v) {
    if (v.is_null() || v.is_object() || v.is_array()) return;
    std::string id = entity::ToString(v);
    if (seen.insert(id).second) out.push_back(std::move(id));
  };
  for (const auto& r : records) {
    auto it = r.find(field);
    if (it == r.end() || it->is_null()) continue;
    Json v = *it;
    if (v.is_string()) {
      if (auto parsed = entity::ParseJsonText(v.get<std::string>()); parsed && parsed->is_array()) v = *parsed;
    }
    if (v.is_array()) {
      for (const auto& e : v) add(e);
    } else {
      add(v);
    }
  }
  return out;
}

Result<std::vector<std::string>> TableDataStore::QueryTableDataDept(const Ctx& ctx, std::string_view project,
                                                                    const Json& ids,
                                                                    const entity::TableSchema& def) const {
  return RelatedIds(ctx, project, ids, def, GetTableDeptField(def));
}

Result<std::vector<std::string>> TableDataStore::QueryTableDataUser(const Ctx& ctx, std::string_view project,
                                                                    const Json& ids,
                                                                    const entity::TableSchema& def) const {
  return RelatedIds(ctx, project, ids, def, GetTableUserField(def));
}

}  // namespace core::tabledata
