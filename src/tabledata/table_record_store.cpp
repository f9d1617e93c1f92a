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

// What one read asks for beyond the main rows: the sub-projection of each related kind, the department-type
// tables and what the caller keeps raw.
struct TableRecordStore::ReadPlan {
  Form form = Form::kDepartments;
  bool is_archive = false;
  std::vector<entity::TableSchema> dept_tables;
  DeptTableSet dept_set;
  std::map<std::string, Json> sub;              // related kind -> its sub-projection
  std::map<std::string, Json> dept_projection;  // department-type table id -> its projection
  bool raw_table = false;
  bool raw_asset = false;
  bool cached_tables = true;
  bool title_asked = false;
  bool schema_asked = false;
  bool show_field_asked = false;

  Json& Creator() { return sub.at("creator"); }
  Json& Modifier() { return sub.at("modifyUser"); }
  Json& Table() { return sub.at("tableInfo"); }
  Json& Node() { return sub.at("tableData"); }
  Json& Dept() { return sub.at("department"); }
  [[nodiscard]] const Json& Creator() const { return sub.at("creator"); }
  [[nodiscard]] const Json& Modifier() const { return sub.at("modifyUser"); }
  [[nodiscard]] const Json& Node() const { return sub.at("tableData"); }
  [[nodiscard]] const Json& Dept() const { return sub.at("department"); }

  // Step 1: the related kinds get sub-projections, the main projection keeps their words.
  void Walk(sql::QueryOption& query, RawColumns raw);
  // The main projection without the related kinds' sub-keys (and without department-type members).
  Json Rewrite(const Json& projection);
};

// The related rows of one page, read once per kind and joined into the rows through id lookups.
struct TableRecordStore::Related {
  std::vector<std::string> creator_ids, modifier_ids, table_ids, node_ids;
  std::map<std::string, std::vector<std::string>> table_and_data;  // table id -> its asset ids
  std::map<std::string, Json> creators, modifiers;
  std::map<std::string, Json> table_map;                                   // id -> the definition row as read
  std::map<std::string, schema::DefinitionCache::Definition> cached_defs;  // id -> the cached definition
  bool has_name_project = false;
  // Assets by "<table>|<asset id>": two tables may hold assets of the same id.
  std::map<std::string, Json> node_map;
  std::map<std::string, std::vector<std::string>> dept_ids_of;  // "<table>|<asset id>" -> department ids
  std::map<std::string, Json> dept_map;
  // Department-type records, held per asset table and field: field -> (record id -> record).
  std::map<std::string, std::map<std::string, std::map<std::string, Json>>> dept_records;
  std::map<std::string, std::map<std::string, std::string>> dept_fields_of;  // asset table -> field -> dept table

  // Step 4: the ids the rows name; false when they name none.
  bool Collect(const ReadPlan& p, const std::vector<Json>& out);
  // Step 5, one kind at a time.
  Status ReadUsers(const Ctx& ctx, sql::Client& db, std::string_view project, const ReadPlan& p);
  Status ReadDefinitions(const Ctx& ctx, sql::Client& db, const schema::TableSchemaStore& tables,
                         std::string_view project, ReadPlan& p);
  Status ReadAssets(const Ctx& ctx, sql::Client& db, std::string_view project, const entity::TableSchema& def,
                    ReadPlan& p);
  Status ReadAssetsOf(const Ctx& ctx, sql::Client& db, std::string_view project, const entity::TableSchema& def,
                      ReadPlan& p, const std::string& table_id, const std::vector<std::string>& asset_ids,
                      const Json& table_row);
  struct AssetFields {
    std::string dept_field;
    std::string label_field;
    std::map<std::string, std::string> fields;  // department field -> department-type table
  };
  Result<AssetFields> ProjectAssets(const entity::TableSchema& def, ReadPlan& p, const std::string& table_id,
                                    const Json& table_row);
  void TakeAsset(const ReadPlan& p, const std::string& table_id, const AssetFields& a, Json& asset,
                 std::vector<std::string>& gathered, std::map<std::string, Json>& gathered_of);
  Result<schema::DefinitionCache::Definition> DefinitionOf(const std::string& table_id, const Json& table_row) const;
  // Step 6: the related rows into the page.
  void Attach(const ReadPlan& p, std::vector<Json>& out) const;
  static void AttachDeptRecords(const std::map<std::string, std::map<std::string, Json>>& held, const Json& asset,
                                Json& row);
};

void TableRecordStore::ReadPlan::Walk(sql::QueryOption& query, RawColumns raw) {
  if (!query.project.is_object()) query.project = Json::object();
  Json rewritten = Rewrite(query.project);
  rewritten["id"] = 1;
  // Unasked columns the caller needs raw: selected as stored, nothing related read for them.
  raw_table = raw.table && Table().empty();
  raw_asset = raw.asset && Node().empty();
  if (raw_table) rewritten["tableInfo"] = 1;
  if (raw_asset) rewritten["tableData"] = 1;
  query.project = std::move(rewritten);
  Json& project_table = Table();
  // Definitions asked for no more than their id and title are served from the definition cache; any other member
  // is read as stored.
  cached_tables = true;
  for (const auto& [k, v] : project_table.items()) {
    if ((k != "id" && k != "name" && k != "title") || v != 1) cached_tables = false;
  }
  title_asked = project_table.contains("title");
  schema_asked = project_table.contains("schema");
  if (!schema_asked) project_table["schema"] = 1;
  show_field_asked = project_table.contains("showField");
  if (form == Form::kLabels && !show_field_asked) project_table["showField"] = 1;
  // Passwords are never read, whatever the sub-keys name.
  Creator().erase("password");
  Modifier().erase("password");
}

Json TableRecordStore::ReadPlan::Rewrite(const Json& projection) {
  static const std::vector<Prefix> kPrefixes = {
      {"creator", true, {"id", "name"}}, {"modifyUser", true, {"id", "name"}},  {"tableInfo", true, {"id", "name"}},
      {"tableData", true, {"id"}},       {"department", false, {"id", "name"}}, {"parent", false, {"id", "name"}},
  };
  for (const auto& p : kPrefixes) sub[p.word] = Json::object();
  Json rewritten = Json::object();
  for (const auto& [key, value] : projection.items()) {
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
  return rewritten;
}

bool TableRecordStore::Related::Collect(const ReadPlan& p, const std::vector<Json>& out) {
  std::set<std::string> table_seen;
  for (const auto& row : out) {
    if (!p.Creator().empty() && IsText(row, "creator")) creator_ids.push_back(row["creator"]);
    if (!p.Modifier().empty() && IsText(row, "modifyUser")) modifier_ids.push_back(row["modifyUser"]);
    if (IsText(row, "tableInfo") && !row["tableInfo"].get_ref<const std::string&>().empty()) {
      const std::string table_id = row["tableInfo"];
      if (table_seen.insert(table_id).second) table_ids.push_back(table_id);
      if (!p.Node().empty() && IsText(row, "tableData")) {
        table_and_data[table_id].push_back(row["tableData"]);
        node_ids.push_back(row["tableData"]);
      }
    }
  }
  return !(creator_ids.empty() && modifier_ids.empty() && table_ids.empty() && node_ids.empty());
}

Status TableRecordStore::Related::ReadUsers(const Ctx& ctx, sql::Client& db, std::string_view project,
                                            const ReadPlan& p) {
  auto users = [&](const std::vector<std::string>& ids, const Json& projection, int64_t code,
                   std::map<std::string, Json>& by_id) -> Status {
    if (ids.empty()) return Ok();
    auto got =
        ReadByIds(ctx, db, project, entity::User::TableName(), IdList(ids), projection, &ModelOf<entity::User>());
    if (!got) return Fail(Wrap400Err(got.error(), code));
    for (auto& u : *got) {
      u.erase("password");
      if (IsText(u, "id")) {
        std::string id = u["id"];
        by_id[id] = std::move(u);
      }
    }
    return Ok();
  };
  if (auto st = users(creator_ids, p.Creator(), kCodeRecordCreatorRead, creators); !st) return st;
  return users(modifier_ids, p.Modifier(), kCodeRecordModifierRead, modifiers);
}

Status TableRecordStore::Related::ReadDefinitions(const Ctx& ctx, sql::Client& db,
                                                  const schema::TableSchemaStore& tables, std::string_view project,
                                                  ReadPlan& p) {
  // Raw table ids need the definitions only for the assets' read.
  if (p.raw_table && p.Node().empty()) table_ids.clear();
  if (!table_ids.empty() && p.cached_tables) {
    // The rows the read below would give ({id} or {id, title}); a title the cache holds empty may be stored as
    // NULL, so such a page reads them as stored. So does a failed cache read: the read below answers as it always
    // did, whatever failed.
    auto got = tables.CachedDefinitions(ctx, project, table_ids);
    if (got) {
      for (auto& [id, d] : *got) {
        if (p.title_asked && d->title.empty()) {
          p.cached_tables = false;
          break;
        }
        Json row = Json{{"id", id}};
        if (p.title_asked) row["title"] = d->title;
        table_map.emplace(id, std::move(row));
      }
      if (p.cached_tables) cached_defs = std::move(*got);
    } else {
      p.cached_tables = false;
    }
    if (!p.cached_tables) table_map.clear();
  }
  if (!table_ids.empty() && !p.cached_tables) {
    auto got = ReadByIds(ctx, db, project, entity::Table::TableName(), IdList(table_ids), p.Table(),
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
  if (p.form == Form::kLabels && !table_ids.empty() && p.Node().contains("name")) {
    auto n = util::GetFloat(p.Node()["name"]);
    if (!n) return Fail(n.error());
    has_name_project = static_cast<int64_t>(*n) == 1;
  }
  return Ok();
}

Status TableRecordStore::Related::ReadAssets(const Ctx& ctx, sql::Client& db, std::string_view project,
                                             const entity::TableSchema& def, ReadPlan& p) {
  std::set<std::string> done;
  for (const auto& table_id : table_ids) {
    auto assets = table_and_data.find(table_id);
    auto table_row = table_map.find(table_id);
    if (assets == table_and_data.end() || table_row == table_map.end()) continue;
    // Every further row of a table would read the same again.
    if (!done.insert(table_id).second) continue;
    if (auto st = ReadAssetsOf(ctx, db, project, def, p, table_id, assets->second, table_row->second); !st) {
      return st;
    }
  }
  return Ok();
}

Result<schema::DefinitionCache::Definition> TableRecordStore::Related::DefinitionOf(const std::string& table_id,
                                                                                    const Json& table_row) const {
  if (auto hit = cached_defs.find(table_id); hit != cached_defs.end()) return hit->second;
  entity::Table row;
  if (auto st = row.FromRow(table_row); !st) return Fail(st.error());
  auto d = std::make_shared<entity::TableSchema>();
  if (auto st = d->FromEntity(row); !st) return Fail(st.error());
  return schema::DefinitionCache::Definition(std::move(d));
}

// The asset projection of one table as its form asks for it: its department field, its label field or its fields
// towards department-type tables.
Result<TableRecordStore::Related::AssetFields> TableRecordStore::Related::ProjectAssets(const entity::TableSchema& def,
                                                                                        ReadPlan& p,
                                                                                        const std::string& table_id,
                                                                                        const Json& table_row) {
  AssetFields a;
  Json& project_node = p.Node();
  if (p.form == Form::kDepartments) {
    auto d = DefinitionOf(table_id, table_row);
    if (!d) return Fail(d.error());
    a.dept_field = DepartmentField(**d);
    if (!p.Dept().empty() && !a.dept_field.empty()) project_node[a.dept_field] = 1;
  } else if (p.form == Form::kLabels) {
    if (has_name_project) {
      auto d = DefinitionOf(table_id, table_row);
      if (!d) return Fail(d.error());
      const Json* props = Properties(**d);
      if (props != nullptr && props->contains("name")) {
        project_node["name"] = 1;
      } else {
        project_node.erase("name");
        a.label_field = LabelField(**d);
        if (!a.label_field.empty()) project_node[a.label_field] = 1;
      }
    }
  } else {
    a.fields = TableDataStore::GetNewTableDeptFieldMap(def, p.dept_set);
    for (const auto& [field, dept_table] : a.fields) project_node[field] = 1;
    if (project_node.contains("name")) {
      if (auto d = DefinitionOf(table_id, table_row); !d) return Fail(d.error());
    }
    dept_fields_of[table_id] = a.fields;
  }
  return a;
}

// One asset as read: its department ids (gathered for the department read), its ids towards department-type
// tables (gathered per field, first seen first) and the asset itself under "<table>|<asset id>".
void TableRecordStore::Related::TakeAsset(const ReadPlan& p, const std::string& table_id, const AssetFields& a,
                                          Json& asset, std::vector<std::string>& gathered,
                                          std::map<std::string, Json>& gathered_of) {
  if (p.form == Form::kDepartments && !p.Dept().empty() && asset.contains("id") && !a.dept_field.empty() &&
      asset.contains(a.dept_field)) {
    Json list_value = Listed(asset[a.dept_field]);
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
  if (p.form == Form::kDeptTables) {
    for (const auto& [field, dept_table] : a.fields) {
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
    if (!a.label_field.empty()) asset["_label"] = Json{{a.label_field, asset.value(a.label_field, Json())}};
    node_map[table_id + "|" + id] = std::move(asset);
  }
}

// One table's assets, then the departments and department-type records they name. A failed asset read is
// logged and leaves the table's rows with their ids.
Status TableRecordStore::Related::ReadAssetsOf(const Ctx& ctx, sql::Client& db, std::string_view project,
                                               const entity::TableSchema& def, ReadPlan& p, const std::string& table_id,
                                               const std::vector<std::string>& asset_ids, const Json& table_row) {
  auto a = ProjectAssets(def, p, table_id, table_row);
  if (!a) return Fail(a.error());
  Json asset_projection = Json{{"id", 1}};
  for (const auto& [k, v] : p.Node().items()) asset_projection[k] = 1;
  const std::string asset_table = p.is_archive ? ArchiveTable(table_id) : table_id;
  auto got = ReadByIds(ctx, db, project, asset_table, IdList(asset_ids), asset_projection, nullptr);
  if (!a->label_field.empty()) p.Node().erase(a->label_field);
  if (!got) {
    log::WithContext(ctx).Error("查询表记录失败:{}", got.error().Text());
    return Ok();
  }
  std::vector<std::string> gathered;
  std::map<std::string, Json> gathered_of;  // department field -> its ids (a list), first seen first
  for (auto& asset : *got) TakeAsset(p, table_id, *a, asset, gathered, gathered_of);
  if (!gathered.empty()) {
    auto depts =
        ReadByIds(ctx, db, project, entity::Dept::TableName(), IdList(gathered), p.Dept(), &ModelOf<entity::Dept>());
    if (!depts) return Fail(depts.error());
    for (auto& d : *depts) {
      if (IsText(d, "id")) {
        std::string id = d["id"];
        dept_map[id] = std::move(d);
      }
    }
  }
  for (const auto& [field, dept_table] : a->fields) {
    auto wanted = p.dept_projection.find(dept_table);
    if (wanted == p.dept_projection.end()) continue;
    auto ids = gathered_of.find(field);
    if (ids == gathered_of.end() || ids->second.empty()) continue;
    Json projection = Json{{"id", 1}, {"name", 1}};
    for (const auto& [k, v] : wanted->second.items()) projection[k] = 1;
    auto read = ReadByIds(ctx, db, project, dept_table, ids->second, projection, nullptr);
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
  return Ok();
}

void TableRecordStore::Related::Attach(const ReadPlan& p, std::vector<Json>& out) const {
  // Each definition in the form the rows carry, made once.
  std::map<std::string, Json> attached_tables;
  if (!p.raw_table) {
    for (const auto& [id, row] : table_map) {
      Json t = row;
      if (!p.schema_asked) t.erase("schema");
      if (p.form == Form::kLabels && !p.show_field_asked) t.erase("showField");
      attached_tables.emplace(id, std::move(t));
    }
  }
  for (auto& row : out) {
    if (IsText(row, "creator")) {
      if (auto it = creators.find(row["creator"]); it != creators.end()) row["creator"] = it->second;
    }
    if (IsText(row, "modifyUser")) {
      if (auto it = modifiers.find(row["modifyUser"]); it != modifiers.end()) row["modifyUser"] = it->second;
    }
    const std::string table_text = IsText(row, "tableInfo") ? row["tableInfo"].get<std::string>() : "";
    if (!p.raw_table && IsText(row, "tableInfo")) {
      if (auto it = attached_tables.find(table_text); it != attached_tables.end()) row["tableInfo"] = it->second;
    }
    if (!IsText(row, "tableData")) continue;
    const std::string data_id = row["tableData"];
    const std::string key = table_text + "|" + data_id;
    auto asset = node_map.find(key);
    if (asset != node_map.end()) row["tableData"] = asset->second;
    if (p.form == Form::kDepartments) {
      if (auto it = dept_ids_of.find(key); it != dept_ids_of.end()) {
        Json depts = Json::array();
        for (const auto& id : it->second) {
          if (auto d = dept_map.find(id); d != dept_map.end()) depts.push_back(d->second);
        }
        row["_department"] = std::move(depts);
      }
    }
    if (p.form == Form::kDeptTables && asset != node_map.end()) {
      auto held = dept_records.find(table_text);
      if (held == dept_records.end()) continue;
      AttachDeptRecords(held->second, asset->second, row);
    }
  }
}

// The department-type records an asset's fields name, under each field's key of the row (a list for a list).
void TableRecordStore::Related::AttachDeptRecords(const std::map<std::string, std::map<std::string, Json>>& held,
                                                  const Json& asset, Json& row) {
  for (const auto& [field, records] : held) {
    if (!asset.contains(field)) continue;
    const Json value = Listed(asset[field]);
    auto record_of = [&](const Json& ref) -> const Json* {
      std::string id;
      if (ref.is_string())
        id = ref.get<std::string>();
      else if (ref.is_object() && IsText(ref, "id"))
        id = ref["id"];
      else
        return nullptr;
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

Result<int64_t> TableRecordStore::Read(const Ctx& ctx, std::string_view project, const std::string& archive,
                                       const entity::TableSchema& def, sql::QueryOption query, std::vector<Json>& out,
                                       Form form, RawColumns raw) const {
  out.clear();
  ReadPlan plan;
  plan.form = form;
  plan.is_archive = archive == "true";

  // The department-type tables come first: the projection walk needs their ids.
  if (form == Form::kDeptTables) {
    auto got = tables_->GetDeptTypeTable(ctx, project);
    if (!got) return Fail(got.error());
    plan.dept_tables = std::move(*got);
    for (const auto& t : plan.dept_tables) plan.dept_set[t.id] = true;
  }

  // Projection walk.
  plan.Walk(query, raw);

  // 2-3. Main read through the row type of the functions.
  auto list = tables_->GetTableRecordEmptyStructList(project, def);
  if (!list) return Fail(list.error());
  auto count = db_->FindFilter(ctx, project, plan.is_archive ? kRecordArchiveTable : kRecordTable, query, list->Dest());
  if (!count) return Fail(count.error());
  auto rows = list->TakeJson();
  if (!rows) return Fail(rows.error());
  out = std::move(*rows);

  // Collection.
  Related related;
  if (!related.Collect(plan, out)) return *count;

  // Related reads, one per kind.
  if (auto st = related.ReadUsers(ctx, *db_, project, plan); !st) return Fail(st.error());
  if (auto st = related.ReadDefinitions(ctx, *db_, *tables_, project, plan); !st) return Fail(st.error());
  if (auto st = related.ReadAssets(ctx, *db_, project, def, plan); !st) return Fail(st.error());

  // Attachment.
  related.Attach(plan, out);
  return *count;
}

}  // namespace core::tabledata
