// The configuration rows' list reads: one main read with the caller's paging, then one batched read per kind of
// related row (users, definitions, the assets of each table, their departments or labels), joined through id
// lookups. The three forms share one projection walk and one expansion; they differ in what an asset brings along.
#include "tabledata/table_record_store.h"

#include <algorithm>
#include <map>
#include <set>

#include "entity/dept.h"
#include "entity/user.h"
#include "frame/log/log.h"
#include "schema/table_schema_store.h"
#include "tabledata/store_util.h"
#include "tabledata/table_data_store.h"
#include "tabledata/types.h"
#include "util/number_util.h"
#include "util/value_util.h"

namespace core::tabledata {

using detail::ModelOf;

namespace {

constexpr const char* kRecordTable = "table_record";
constexpr const char* kRecordArchiveTable = "table_record_archive";

// Sub-projection of one kind of related row; `put_back` says whether the word stays in the main projection.
struct Prefix {
  const char* word;
  bool put_back;
  std::vector<const char*> base;
};

// Plain rows of a table by id, with a projection.
Result<std::vector<sql::Row>> ReadByIds(const Ctx& ctx, sql::Client& db, std::string_view project,
                                        std::string_view table, Json ids, Json projection,
                                        const sql::TableModel* model) {
  sql::QueryOption q = detail::ByIds(std::move(ids), std::move(projection));
  std::vector<sql::Row> rows;
  auto n = db.FindFilter(ctx, project, table, q, sql::Dest(rows, model));
  if (!n) return Fail(n.error());
  return rows;
}

Json IdList(const std::vector<std::string>& ids) {
  Json out = Json::array();
  for (const auto& id : ids) out.push_back(id);
  return out;
}

bool IsText(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string();
}

// The key of the first "object"/"array" property relating to "Department".
std::string DepartmentField(const entity::TableSchema& def) {
  if (!def.schema.is_object() || !def.schema.contains("properties") || !def.schema["properties"].is_object()) {
    return "";
  }
  for (const auto& [k, p] : def.schema["properties"].items()) {
    if (!p.is_object()) continue;
    const Json type = p.value("type", Json());
    if (!(type == "object" || type == "array")) continue;
    if (p.value("relateTo", Json()) == "Department") return k;
  }
  return "";
}

// A list kept as its stored JSON text comes back decoded; anything else as it is.
Json Listed(const Json& v) {
  if (!v.is_string()) return v;
  Json parsed = Json::parse(v.get<std::string>(), nullptr, false);
  return parsed.is_discarded() ? v : parsed;
}

const Json* Properties(const entity::TableSchema& def) {
  if (!def.schema.is_object()) return nullptr;
  auto it = def.schema.find("properties");
  return it != def.schema.end() && it->is_object() ? &*it : nullptr;
}

// The asset field whose value names an asset: the definition's showField, else the first entry of its form.
std::string LabelField(const entity::TableSchema& def) {
  if (!def.show_field.empty()) return def.show_field;
  if (!def.schema.is_object()) return "";
  auto form = def.schema.find("form");
  if (form == def.schema.end() || !form->is_array()) return "";
  auto entries = util::InterfaceListToStringList(*form);
  return entries.empty() ? "" : entries.front();
}

// The key's first dotted part and whether more parts follow.
std::pair<std::string, bool> FirstPart(const std::string& key) {
  auto dot = key.find('.');
  if (dot == std::string::npos) return {key, false};
  return {key.substr(0, dot), true};
}

}  // namespace

TableRecordStore::TableRecordStore(std::shared_ptr<sql::Client> db,
                                   std::shared_ptr<const schema::TableSchemaStore> tables)
    : db_(std::move(db)), tables_(std::move(tables)) {}

Result<int64_t> TableRecordStore::Query(const Ctx& ctx, std::string_view project, const std::string& archive,
                                        const entity::TableSchema& def, sql::QueryOption query,
                                        std::vector<Json>& out, RawColumns raw) const {
  return Read(ctx, project, archive, def, std::move(query), out, Form::kDepartments, raw);
}

Result<int64_t> TableRecordStore::QueryV2(const Ctx& ctx, std::string_view project, const std::string& archive,
                                          const entity::TableSchema& def, sql::QueryOption query,
                                          std::vector<Json>& out, RawColumns raw) const {
  return Read(ctx, project, archive, def, std::move(query), out, Form::kLabels, raw);
}

Result<int64_t> TableRecordStore::QueryV3(const Ctx& ctx, std::string_view project, const std::string& archive,
                                          const entity::TableSchema& def, sql::QueryOption query,
                                          std::vector<Json>& out) const {
  return Read(ctx, project, archive, def, std::move(query), out, Form::kDeptTables);
}

Result<int64_t> TableRecordStore::QueryGroup(const Ctx& ctx, std::string_view project, const std::string& archive,
                                             sql::QueryOption query, std::vector<Json>& out) const {
  out.clear();
  // The groups answer their keys and fields alone: the projection holds the marks that preparing the filter set for
  // the record read (a relation key marks "tableInfo"), which a grouped select would add as columns of no group
  // (PostgreSQL refuses them, the others answer them in every group).
  query.project = Json::object();
  std::vector<sql::Row> rows;
  auto n = db_->FindFilter(ctx, project, archive == "true" ? kRecordArchiveTable : kRecordTable, query,
                           sql::Dest(rows, nullptr));
  if (!n) return Fail(n.error());
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(std::move(r));
  return *n;
}

Result<int64_t> TableRecordStore::Read(const Ctx& ctx, std::string_view project, const std::string& archive,
                                       const entity::TableSchema& def, sql::QueryOption query,
                                       std::vector<Json>& out, Form form, RawColumns raw) const {
  out.clear();
  const bool is_archive = archive == "true";

  // The department-type tables come first: the projection walk needs their ids.
  std::vector<entity::TableSchema> dept_tables;
  DeptTableSet dept_set;
  if (form == Form::kDeptTables) {
    auto got = tables_->GetDeptTypeTable(ctx, project);
    if (!got) return Fail(got.error());
    dept_tables = std::move(*got);
    for (const auto& t : dept_tables) dept_set[t.id] = true;
  }

  // 1. Projection walk: the related kinds get sub-projections, the main projection keeps their words.
  if (!query.project.is_object()) query.project = Json::object();
  static const std::vector<Prefix> kPrefixes = {
      {"creator", true, {"id", "name"}},    {"modifyUser", true, {"id", "name"}}, {"tableInfo", true, {"id", "name"}},
      {"tableData", true, {"id"}},          {"department", false, {"id", "name"}}, {"parent", false, {"id", "name"}},
  };
  std::map<std::string, Json> sub;
  for (const auto& p : kPrefixes) sub[p.word] = Json::object();
  std::map<std::string, Json> dept_projection;  // department-type table id -> its projection
  Json rewritten = Json::object();
  for (const auto& [key, value] : query.project.items()) {
    const Prefix* hit = nullptr;
    std::string rest;
    for (const auto& p : kPrefixes) {
      const std::string word = p.word;
      // Only the first form knows the department prefix; the others pass such keys on.
      if (form != Form::kDepartments && word == "department") continue;
      if (key == word) {
        hit = &p;
        break;
      }
      if (key.size() > word.size() && key.compare(0, word.size(), word) == 0 && key[word.size()] == '.') {
        hit = &p;
        rest = key.substr(word.size() + 1);
        break;
      }
    }
    if (hit == nullptr) {
      if (form == Form::kDeptTables) {
        auto [first, more] = FirstPart(key);
        if (dept_set.contains(first)) {
          Json& dp = dept_projection[first];
          dp["id"] = 1;
          dp["name"] = 1;
          if (more) {
            dp[key.substr(first.size() + 1)] = value;
            continue;  // a member key leaves the main projection, the bare table id stays
          }
        }
      }
      rewritten[key] = value;
      continue;
    }
    if (hit->put_back) rewritten[hit->word] = 1;
    Json& s = sub[hit->word];
    for (const char* b : hit->base) s[b] = 1;
    if (!rest.empty()) s[rest] = value;
  }
  rewritten["id"] = 1;
  Json& project_creator = sub["creator"];
  Json& project_modifier = sub["modifyUser"];
  Json& project_table = sub["tableInfo"];
  Json& project_node = sub["tableData"];
  // Unasked columns the caller needs raw: selected as stored, nothing related read for them.
  const bool raw_table = raw.table && project_table.empty();
  const bool raw_asset = raw.asset && project_node.empty();
  if (raw_table) rewritten["tableInfo"] = 1;
  if (raw_asset) rewritten["tableData"] = 1;
  query.project = std::move(rewritten);
  Json& project_dept = sub["department"];
  // Definitions asked for no more than their id and title are served from the definition cache; any other member
  // is read as stored.
  bool cached_tables = true;
  for (const auto& [k, v] : project_table.items()) {
    if ((k != "id" && k != "name" && k != "title") || v != 1) cached_tables = false;
  }
  const bool title_asked = project_table.contains("title");
  const bool schema_asked = project_table.contains("schema");
  if (!schema_asked) project_table["schema"] = 1;
  const bool show_field_asked = project_table.contains("showField");
  if (form == Form::kLabels && !show_field_asked) project_table["showField"] = 1;
  // Passwords are never read, whatever the sub-keys name.
  project_creator.erase("password");
  project_modifier.erase("password");

  // 2-3. Main read through the row type of the functions.
  auto list = tables_->GetTableRecordEmptyStructList(project, def);
  if (!list) return Fail(list.error());
  auto count = db_->FindFilter(ctx, project, is_archive ? kRecordArchiveTable : kRecordTable, query, list->Dest());
  if (!count) return Fail(count.error());
  auto rows = list->TakeJson();
  if (!rows) return Fail(rows.error());
  out = std::move(*rows);

  // 4. Collection.
  std::vector<std::string> creator_ids, modifier_ids, table_ids, node_ids;
  std::set<std::string> table_seen;
  std::map<std::string, std::vector<std::string>> table_and_data;
  for (const auto& row : out) {
    if (!project_creator.empty() && IsText(row, "creator")) creator_ids.push_back(row["creator"]);
    if (!project_modifier.empty() && IsText(row, "modifyUser")) modifier_ids.push_back(row["modifyUser"]);
    if (IsText(row, "tableInfo") && !row["tableInfo"].get_ref<const std::string&>().empty()) {
      const std::string table_id = row["tableInfo"];
      if (table_seen.insert(table_id).second) table_ids.push_back(table_id);
      if (!project_node.empty() && IsText(row, "tableData")) {
        table_and_data[table_id].push_back(row["tableData"]);
        node_ids.push_back(row["tableData"]);
      }
    }
  }
  if (creator_ids.empty() && modifier_ids.empty() && table_ids.empty() && node_ids.empty()) return *count;

  // 5. Related reads, one per kind.
  auto users = [&](const std::vector<std::string>& ids, const Json& projection,
                   int64_t code) -> Result<std::map<std::string, Json>> {
    std::map<std::string, Json> by_id;
    if (ids.empty()) return by_id;
    auto got = ReadByIds(ctx, *db_, project, entity::User::TableName(), IdList(ids), projection,
                         &ModelOf<entity::User>());
    if (!got) return Fail(Wrap400Err(got.error(), code));
    for (auto& u : *got) {
      u.erase("password");
      if (IsText(u, "id")) {
        std::string id = u["id"];
        by_id[id] = std::move(u);
      }
    }
    return by_id;
  };
  auto creator_map = users(creator_ids, project_creator, kCodeRecordCreatorRead);
  if (!creator_map) return Fail(creator_map.error());
  auto modifier_map = users(modifier_ids, project_modifier, kCodeRecordModifierRead);
  if (!modifier_map) return Fail(modifier_map.error());

  std::map<std::string, Json> table_map;  // id -> the definition row as read
  std::map<std::string, schema::DefinitionCache::Definition> cached_defs;  // id -> the cached definition
  // Raw table ids need the definitions only for the assets' read.
  if (raw_table && project_node.empty()) table_ids.clear();
  if (!table_ids.empty() && cached_tables) {
    // The rows the read below would give ({id} or {id, title}); a title the cache holds empty may be stored as
    // NULL, so such a page reads them as stored. So does a failed cache read: the read below answers as it always
    // did, whatever failed.
    auto got = tables_->CachedDefinitions(ctx, project, table_ids);
    if (got) {
      for (auto& [id, d] : *got) {
        if (title_asked && d->title.empty()) {
          cached_tables = false;
          break;
        }
        Json row = Json{{"id", id}};
        if (title_asked) row["title"] = d->title;
        table_map.emplace(id, std::move(row));
      }
      if (cached_tables) cached_defs = std::move(*got);
    } else {
      cached_tables = false;
    }
    if (!cached_tables) table_map.clear();
  }
  if (!table_ids.empty() && !cached_tables) {
    auto got = ReadByIds(ctx, *db_, project, entity::Table::TableName(), IdList(table_ids), project_table,
                         &ModelOf<entity::Table>());
    if (!got) return Fail(Wrap400Err(got.error(), kCodeTableRead));
    for (auto& t : *got) {
      if (IsText(t, "id")) {
        std::string id = t["id"];
        table_map[id] = std::move(t);
      }
    }
  }

  // The label form reads "name" only where a definition has it; any other number than 1 reads it everywhere.
  bool has_name_project = false;
  if (form == Form::kLabels && !table_ids.empty() && project_node.contains("name")) {
    auto n = util::GetFloat(project_node["name"]);
    if (!n) return Fail(n.error());
    has_name_project = static_cast<int64_t>(*n) == 1;
  }

  // Assets by "<table>|<asset id>": two tables may hold assets of the same id.
  std::map<std::string, Json> node_map;
  std::map<std::string, std::vector<std::string>> dept_ids_of;  // "<table>|<asset id>" -> department ids
  std::map<std::string, Json> dept_map;
  // Department-type records, held per asset table and field: field -> (record id -> record).
  std::map<std::string, std::map<std::string, std::map<std::string, Json>>> dept_records;
  std::map<std::string, std::map<std::string, std::string>> dept_fields_of;  // asset table -> field -> dept table
  std::set<std::string> done;
  for (const auto& table_id : table_ids) {
    auto assets = table_and_data.find(table_id);
    auto table_row = table_map.find(table_id);
    if (assets == table_and_data.end() || table_row == table_map.end()) continue;
    // Every further row of a table would read the same again.
    if (!done.insert(table_id).second) continue;
    auto table_def = [&]() -> Result<schema::DefinitionCache::Definition> {
      if (auto hit = cached_defs.find(table_id); hit != cached_defs.end()) return hit->second;
      entity::Table row;
      if (auto st = row.FromRow(table_row->second); !st) return Fail(st.error());
      auto d = std::make_shared<entity::TableSchema>();
      if (auto st = d->FromEntity(row); !st) return Fail(st.error());
      return schema::DefinitionCache::Definition(std::move(d));
    };
    std::string dept_field;
    std::string label_field;
    std::map<std::string, std::string> fields;  // department field -> department-type table
    if (form == Form::kDepartments) {
      auto d = table_def();
      if (!d) return Fail(d.error());
      dept_field = DepartmentField(**d);
      if (!project_dept.empty() && !dept_field.empty()) project_node[dept_field] = 1;
    } else if (form == Form::kLabels) {
      if (has_name_project) {
        auto d = table_def();
        if (!d) return Fail(d.error());
        const Json* props = Properties(**d);
        if (props != nullptr && props->contains("name")) {
          project_node["name"] = 1;
        } else {
          project_node.erase("name");
          label_field = LabelField(**d);
          if (!label_field.empty()) project_node[label_field] = 1;
        }
      }
    } else {
      fields = TableDataStore::GetNewTableDeptFieldMap(def, dept_set);
      for (const auto& [field, dept_table] : fields) project_node[field] = 1;
      if (project_node.contains("name")) {
        if (auto d = table_def(); !d) return Fail(d.error());
      }
      dept_fields_of[table_id] = fields;
    }
    Json asset_projection = Json{{"id", 1}};
    for (const auto& [k, v] : project_node.items()) asset_projection[k] = 1;
    const std::string asset_table = is_archive ? ArchiveTable(table_id) : table_id;
    auto got = ReadByIds(ctx, *db_, project, asset_table, IdList(assets->second), asset_projection, nullptr);
    if (!label_field.empty()) project_node.erase(label_field);
    if (!got) {
      log::WithContext(ctx).Error("查询表记录失败:{}", got.error().Text());
      continue;
    }
    std::vector<std::string> gathered;
    std::map<std::string, Json> gathered_of;  // department field -> its ids (a list), first seen first
    for (auto& asset : *got) {
      if (form == Form::kDepartments && !project_dept.empty() && asset.contains("id") && !dept_field.empty() &&
          asset.contains(dept_field)) {
        Json list_value = Listed(asset[dept_field]);
        if (list_value.is_array()) {
          std::vector<std::string> ids = util::InterfaceListToStringList(list_value);
          if (ids.empty()) {
            for (const auto& e : list_value) {
              if (e.is_object() && e.contains("id") && e["id"].is_string()) ids.push_back(e["id"]);
            }
          }
          gathered.insert(gathered.end(), ids.begin(), ids.end());
          dept_ids_of[table_id + "|" + util::InterfaceTypeToString(asset["id"])] = std::move(ids);
        }
      }
      if (form == Form::kDeptTables) {
        for (const auto& [field, dept_table] : fields) {
          if (!asset.contains(field)) continue;
          Json value = Listed(asset[field]);
          if (!value.is_array()) continue;
          Json& ids = gathered_of[field];
          if (!ids.is_array()) ids = Json::array();
          for (const auto& e : value) {
            if (std::find(ids.begin(), ids.end(), e) == ids.end()) ids.push_back(e);
          }
        }
      }
      if (IsText(asset, "id")) {
        std::string id = asset["id"];
        if (!label_field.empty()) asset["_label"] = Json{{label_field, asset.value(label_field, Json())}};
        node_map[table_id + "|" + id] = std::move(asset);
      }
    }
    if (!gathered.empty()) {
      auto depts = ReadByIds(ctx, *db_, project, entity::Dept::TableName(), IdList(gathered), project_dept,
                             &ModelOf<entity::Dept>());
      if (!depts) return Fail(depts.error());
      for (auto& d : *depts) {
        if (IsText(d, "id")) {
          std::string id = d["id"];
          dept_map[id] = std::move(d);
        }
      }
    }
    for (const auto& [field, dept_table] : fields) {
      auto wanted = dept_projection.find(dept_table);
      if (wanted == dept_projection.end()) continue;
      auto ids = gathered_of.find(field);
      if (ids == gathered_of.end() || ids->second.empty()) continue;
      Json projection = Json{{"id", 1}, {"name", 1}};
      for (const auto& [k, v] : wanted->second.items()) projection[k] = 1;
      auto read = ReadByIds(ctx, *db_, project, dept_table, ids->second, projection, nullptr);
      if (!read) return Fail(read.error());
      auto& held = dept_records[table_id][field];
      held.clear();
      for (auto& r : *read) {
        if (IsText(r, "id")) {
          std::string id = r["id"];
          held[id] = std::move(r);
        }
      }
    }
  }

  // 6. Attachment. Each definition in the form the rows carry, made once.
  std::map<std::string, Json> attached_tables;
  if (!raw_table) {
    for (const auto& [id, row] : table_map) {
      Json t = row;
      if (!schema_asked) t.erase("schema");
      if (form == Form::kLabels && !show_field_asked) t.erase("showField");
      attached_tables.emplace(id, std::move(t));
    }
  }
  for (auto& row : out) {
    if (IsText(row, "creator")) {
      if (auto it = creator_map->find(row["creator"]); it != creator_map->end()) row["creator"] = it->second;
    }
    if (IsText(row, "modifyUser")) {
      if (auto it = modifier_map->find(row["modifyUser"]); it != modifier_map->end()) row["modifyUser"] = it->second;
    }
    const std::string table_text = IsText(row, "tableInfo") ? row["tableInfo"].get<std::string>() : "";
    if (!raw_table && IsText(row, "tableInfo")) {
      if (auto it = attached_tables.find(table_text); it != attached_tables.end()) row["tableInfo"] = it->second;
    }
    if (!IsText(row, "tableData")) continue;
    const std::string data_id = row["tableData"];
    const std::string key = table_text + "|" + data_id;
    auto asset = node_map.find(key);
    if (asset != node_map.end()) row["tableData"] = asset->second;
    if (form == Form::kDepartments) {
      if (auto it = dept_ids_of.find(key); it != dept_ids_of.end()) {
        Json depts = Json::array();
        for (const auto& id : it->second) {
          if (auto d = dept_map.find(id); d != dept_map.end()) depts.push_back(d->second);
        }
        row["_department"] = std::move(depts);
      }
    }
    if (form == Form::kDeptTables && asset != node_map.end()) {
      auto held = dept_records.find(table_text);
      if (held == dept_records.end()) continue;
      for (const auto& [field, records] : held->second) {
        if (!asset->second.contains(field)) continue;
        const Json value = Listed(asset->second[field]);
        auto record_of = [&](const Json& ref) -> const Json* {
          std::string id;
          if (ref.is_string()) id = ref.get<std::string>();
          else if (ref.is_object() && IsText(ref, "id")) id = ref["id"];
          else return nullptr;
          auto it = records.find(id);
          return it == records.end() ? nullptr : &it->second;
        };
        if (value.is_array()) {
          Json found = Json::array();
          for (const auto& e : value) {
            if (const Json* r = record_of(e)) found.push_back(*r);
          }
          row[field] = std::move(found);
        } else if (const Json* r = record_of(value)) {
          row[field] = *r;
        }
      }
    }
  }
  return *count;
}

}  // namespace core::tabledata
