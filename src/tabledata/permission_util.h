// Small helpers shared by the permission sources of this folder: id lists, entry merges and the department
// relation fields of a definition. Internal to the permission component.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "entity/table.h"
#include "frame/base/error.h"
#include "tabledata/types.h"
#include "util/json_text.h"

namespace core::tabledata {
// The caller's query text with the permission conditions: the query's own filter and the conditions both hold.
Result<Json> CombinePermissionQuery(const std::string& query_text, const Json& conditions);
}  // namespace core::tabledata

namespace core::tabledata::perm {

// Whether `list` (a JSON list) holds a value equal to `id`, kinds included: "5" and 5 differ.
inline bool HasId(const Json& list, const Json& id) {
  if (!list.is_array()) return false;
  for (const auto& v : list) {
    if (v == id) return true;
  }
  return false;
}

inline void AddId(Json& list, const Json& id) {
  if (!list.is_array()) list = Json::array();
  if (!HasId(list, id)) list.push_back(id);
}

inline void AddText(std::vector<std::string>& list, const std::string& s) {
  for (const auto& v : list) {
    if (v == s) return;
  }
  list.push_back(s);
}

// The text of a value when it is a text, else empty.
inline std::string Text(const Json& doc, const char* key) {
  if (!doc.is_object()) return {};
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Merges department entry `g` into `e` (same table): a whole grant wins, otherwise the missing ids are appended.
inline void MergeInto(FilterTableAndData& e, const FilterTableAndData& g) {
  if (e.all || g.all) {
    e.all = true;
    return;
  }
  if (!g.data.is_array()) return;
  for (const auto& id : g.data) AddId(e.data, id);
}

// The properties document of a definition's schema, or null.
inline const Json* Properties(const entity::TableSchema& def) {
  if (!def.schema.is_object()) return nullptr;
  auto it = def.schema.find("properties");
  return it != def.schema.end() && it->is_object() ? &*it : nullptr;
}

// Property key -> the department-type table it relates to: "object" or "array" properties whose `relateTo` text
// names one of `dept_tables` (or, when `relateTo` is not a text, whose `relate.id` does).
inline std::map<std::string, std::string> DeptRelationFields(const entity::TableSchema& def,
                                                            const std::map<std::string, bool>& dept_tables) {
  std::map<std::string, std::string> out;
  const Json* props = Properties(def);
  if (props == nullptr) return out;
  for (const auto& [key, p] : props->items()) {
    if (!p.is_object()) continue;
    const std::string type = Text(p, "type");
    if (type != "object" && type != "array") continue;
    std::string target;
    auto rel = p.find("relateTo");
    if (rel != p.end() && rel->is_string()) {
      target = rel->get<std::string>();
    } else {
      auto r = p.find("relate");
      if (r != p.end()) target = Text(*r, "id");
    }
    if (!target.empty() && dept_tables.count(target) > 0) out[key] = target;
  }
  return out;
}

// The first "object"/"array" property whose `relateTo` is the text "Department" (the department store).
inline std::string DeptStoreField(const entity::TableSchema& def) {
  const Json* props = Properties(def);
  if (props == nullptr) return {};
  for (const auto& [key, p] : props->items()) {
    if (!p.is_object()) continue;
    const std::string type = Text(p, "type");
    if ((type == "object" || type == "array") && Text(p, "relateTo") == "Department") return key;
  }
  return {};
}

// A record field that names no department: missing, null or "".
inline bool EmptyDeptValue(const Json& record, const std::string& field) {
  auto it = record.find(field);
  if (it == record.end() || it->is_null()) return true;
  return it->is_string() && it->get<std::string>().empty();
}

// A setting list as a record read may hand it over: decoded, or still the JSON text of its column.
inline Json DecodedList(const Json& v) {
  if (!v.is_string()) return v;
  auto doc = util::ParseJson(v.get<std::string>());
  return doc ? std::move(*doc) : Json();
}

// The entries of one user-type or department-type holder: whole tables, then record selections.
inline void OwnEntries(const Json& table_setting_in, const Json& table_data_setting_in,
                       std::vector<FilterTableAndData>& list) {
  const Json table_setting = DecodedList(table_setting_in);
  const Json table_data_setting = DecodedList(table_data_setting_in);
  if (table_setting.is_array()) {
    for (const auto& t : table_setting) {
      list.push_back(FilterTableAndData{Text(t, "id"), nullptr, true});
    }
  }
  if (table_data_setting.is_array()) {
    for (const auto& d : table_data_setting) {
      if (!d.is_object()) continue;
      auto sel = d.find("selectRecord");
      if (sel == d.end() || !sel->is_array() || sel->empty()) continue;
      Json ids = Json::array();
      for (const auto& r : *sel) ids.push_back(r.is_object() && r.contains("id") ? r["id"] : Json());
      const Json table = d.value("table", Json::object());
      list.push_back(FilterTableAndData{Text(table, "id"), std::move(ids), false});
    }
  }
}

// The entries of the warning groups a user's `warningFilter` names, in the order of his list; true when at least
// one group matched, even one that grants nothing.
inline bool WarningEntries(const Json& warning_filter, const Json& groups, std::vector<FilterTableAndData>& out) {
  bool matched = false;
  if (!warning_filter.is_array() || !groups.is_array()) return false;
  for (const auto& w : warning_filter) {
    if (!w.is_object() || !w.contains("id") || !w["id"].is_string()) continue;
    const std::string id = w["id"].get<std::string>();
    for (const auto& g : groups) {
      if (!g.is_object() || !g.contains("id") || g["id"] != id) continue;
      matched = true;
      OwnEntries(g.value("tableSetting", Json()), g.value("tableDataSetting", Json()), out);
    }
  }
  return matched;
}

}  // namespace core::tabledata::perm
