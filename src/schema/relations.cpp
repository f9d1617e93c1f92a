// The relation graph of table definitions: the relation rows a schema derives, a table's direct parents and
// children, and the child device tables whose data points a table may take over. One level deep everywhere.
#include <map>
#include <set>

#include "frame/base/codes.h"
#include "schema/row_forms.h"
#include "schema/table_schema_store.h"

namespace core::schema {
namespace {

// Serves both as the query's projection and as the list of keys answered. "schema" and "function"
// are also what Keep tests, so dropping either from the projection would break the request-type
// filters.
const std::vector<std::string> kGraphKeys{"id", "title", "schema", "function"};
// "function" has to be read along with the blocks: NormalizeDefinitionRow keeps "device" or
// "computed" only when the row's function list names it.
const std::vector<std::string> kBlockKeys{"schema", "id", "title", "device", "computed", "function"};

Json Projection(const std::vector<std::string>& keys) {
  Json p = Json::object();
  for (const auto& k : keys) p[k] = 1;
  return p;
}

// `column` picks the direction: "tableId" finds the rows leading to a table's parents,
// "parentTableId" those leading to its children. One row that cannot be converted fails the whole
// read.
Result<std::vector<entity::TableRelations>> RelationRows(const Ctx& ctx, sql::Client& db, std::string_view project,
                                                         const char* column, const std::string& id) {
  // Built once and kept for the life of the program, as the destination of each query takes its
  // address.
  static const sql::TableModel model = entity::TableRelations::Model();
  sql::QueryOption q;
  q.filter = Json{{column, id}};
  std::vector<sql::Row> rows;
  auto n = db.FindFilter(ctx, project, entity::TableRelations::TableName(), q, sql::Dest(rows, &model));
  if (!n) return Fail(n.error());
  std::vector<entity::TableRelations> out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (auto st = out[i].FromRow(rows[i]); !st) return Fail(st.error());
  }
  return out;
}

// Only a boolean true counts; a "treeMark" holding the text "true" or the number 1 does not mark
// the table.
bool TreeMarked(const entity::TableSchema& def) {
  const Json* props = Properties(def);
  if (props == nullptr) return false;
  for (const auto& [k, p] : props->items()) {
    if (p.is_object() && p.contains("treeMark") && p["treeMark"].is_boolean() && p["treeMark"].get<bool>()) {
      return true;
    }
  }
  return false;
}

bool DeptType(const entity::TableSchema& def) {
  for (const auto& f : Functions(def))
    if (f == "dataAuth") return true;
  return false;
}

// An empty or unknown request type filters nothing.
bool Keep(const entity::TableSchema& def, const std::string& request_type) {
  if (request_type == "treeMark") return TreeMarked(def);
  if (request_type == "noDept") return !DeptType(def);
  return true;
}

// The API form of a graph entry: only id, title, schema and function.
Json GraphEntry(const entity::TableSchema& def) {
  Json full = def.ToJson();
  Json out = Json::object();
  for (const auto& k : kGraphKeys)
    if (full.contains(k)) out[k] = full[k];
  return out;
}

// Keys kept whatever the function list says. "device" and "computed" are absent on purpose of the
// rule in NormalizeDefinitionRow: as blocks they stay only if the list names them. "function" and
// "createTime" are handled before this test.
bool IsStandardKey(const std::string& k) {
  static const std::set<std::string> keys{"id",      "title",        "schema",   "permission", "icon",
                                          "draft",   "order",        "catalog",  "creator",    "i18nProp",
                                          "dashboard", "dashboardIds", "showField", "languageType",
                                          "defaultProperties"};
  return keys.count(k) > 0;
}

bool Contains(const std::vector<std::string>& list, const std::string& v) {
  for (const auto& x : list)
    if (x == v) return true;
  return false;
}

// The data-point block shape the graph answers: only the keys of its record form, a missing block empty.
Json BlockShape(const Json& row, const char* key, const std::vector<std::string>& members) {
  Json out = Json::object();
  auto it = row.find(key);
  if (it == row.end() || !it->is_object()) return out;
  for (const auto& m : members)
    if (it->contains(m)) out[m] = (*it)[m];
  return out;
}

}  // namespace

// Rebuilds the row in `out`, with the function list decoded first because it decides which other
// keys are blocks. Keys that are neither standard nor named there are dropped:
// {"id":"t1","function":"[\"device\"]","device":"","computed":"{}"} becomes
// {"id":"t1","function":["device"],"device":{}}. A function list that fails to decode returns an
// error before the row is changed.
Status NormalizeDefinitionRow(Json& row, const std::vector<std::string>* selected, bool fill) {
  if (!row.is_object()) return Ok();
  std::vector<std::string> functions;
  if (auto it = row.find("function"); it != row.end()) {
    if (it->is_null()) {
      // Without a list no key counts as a block, so "device" and the like vanish from the result
      // as well. The erase invalidates `it`, which is why the key is looked up again below.
      row.erase(it);
    } else if (it->is_string()) {
      // A reference into the row's own string: it must not be read once `*it` has been assigned.
      const auto& text = it->get_ref<const std::string&>();
      if (text.empty()) {
        *it = Json::array();
      } else {
        auto parsed = entity::ParseJsonText(text);
        if (!parsed) return Fail(parsed.error());
        if (!parsed->is_array()) return Fail(Errorf("json: cannot unmarshal the function list into []string"));
        for (const auto& f : *parsed) {
          if (!f.is_string()) return Fail(Errorf("json: cannot unmarshal the function list into []string"));
        }
        *it = std::move(*parsed);
      }
    }
    // Also covers a list that arrived as an array already. There, elements that are not text are
    // passed over, whereas in a decoded text they are an error.
    if (auto f = row.find("function"); f != row.end() && f->is_array()) {
      for (const auto& x : *f)
        if (x.is_string()) functions.push_back(x);
    }
  }
  std::set<std::string> filled;
  Json out = Json::object();
  for (auto& [k, v] : row.items()) {
    // A null `selected` means no restriction. The function list was read above, so it steers the
    // blocks even when "function" itself is not selected.
    if (selected != nullptr && !Contains(*selected, k)) continue;
    if (k == "createTime" || k == "function") {
      out[k] = std::move(v);
      continue;
    }
    if (IsStandardKey(k)) {
      // An unset standard column is left out instead of being answered as null or "". Readers
      // therefore need a default for keys such as "title".
      if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) continue;
      out[k] = std::move(v);
      continue;
    }
    if (Contains(functions, k)) {
      if (v.is_string()) {
        const auto& text = v.get_ref<const std::string&>();
        if (text.empty()) {
          out[k] = Json::object();
        } else {
          auto parsed = entity::ParseJsonText(text);
          // Text that does not parse, or parses to a scalar such as 5, stays as text and raises no
          // error here. The callers in this file then refuse a "device" or "computed" that is not
          // an object.
          out[k] = parsed && (parsed->is_object() || parsed->is_array()) ? std::move(*parsed) : Json(text);
        }
        filled.insert(k);
      } else {
        out[k] = std::move(v);
      }
    }
  }
  // An unset time has no place in a definition document.
  for (auto it = out.begin(); it != out.end();) {
    // Tests every top-level text, not just "createTime": "0001-01-01T00:00:00Z" is removed under
    // whatever key it stands. erase returns the next element, so the iterator advances only in the
    // other branch.
    if (it->is_string() && it->get_ref<const std::string&>().size() >= 10 &&
        it->get_ref<const std::string&>().rfind("0001-01-01", 0) == 0) {
      it = out.erase(it);
    } else {
      ++it;
    }
  }
  if (fill) {
    for (const auto& f : functions) {
      if (filled.count(f)) continue;
      if (selected != nullptr && !Contains(*selected, f)) continue;
      out[f] = Json::object();
    }
  }
  row = std::move(out);
  return Ok();
}

// Works on the definition alone, without the database. A property "site" of table "pump", of type
// "object" with relate {"id":"station"}, yields the row tableId "pump", relateKey "site",
// parentTableId "station". Properties of another shape are skipped silently, and two properties
// relating to one parent yield two rows.
std::vector<entity::TableRelations> TableSchemaStore::GetTableRelations(const entity::TableSchema& def) {
  std::vector<entity::TableRelations> out;
  const Json* props = Properties(def);
  if (props == nullptr) return out;
  for (const auto& [key, p] : props->items()) {
    if (!p.is_object()) continue;
    auto type = p.find("type");
    if (type == p.end() || !type->is_string()) continue;
    if (*type != "array" && *type != "object") continue;
    auto relate = p.find("relate");
    if (relate == p.end() || !relate->is_object()) continue;
    auto id = relate->find("id");
    if (id == relate->end() || !id->is_string()) continue;
    entity::TableRelations r;
    r.table_id = def.id;
    r.relate_key = key;
    r.parent_table_id = id->get<std::string>();
    out.push_back(std::move(r));
  }
  return out;
}

// Answers the table ids as the rows give them: a child that relates to this table through two
// properties is listed twice.
Result<std::vector<std::string>> TableSchemaStore::GetChildTable(const Ctx& ctx, std::string_view project,
                                                                 const std::string& table_id) const {
  auto rows = RelationRows(ctx, *db_, project, "parentTableId", table_id);
  if (!rows) return Fail(rows.error());
  std::vector<std::string> out;
  for (const auto& r : *rows) out.push_back(r.table_id);
  return out;
}

// The opposite direction of GetChildTable, likewise without removing repeated ids.
Result<std::vector<std::string>> TableSchemaStore::GetParentTable(const Ctx& ctx, std::string_view project,
                                                                  const std::string& table_id) const {
  auto rows = RelationRows(ctx, *db_, project, "tableId", table_id);
  if (!rows) return Fail(rows.error());
  std::vector<std::string> out;
  for (const auto& r : *rows) out.push_back(r.parent_table_id);
  return out;
}

// Runs the same steps twice, for parents and then for children. The relation rows give the
// neighbours' ids, one query reads their definitions, and Keep applies the request type.
// Neighbours whose definition the query does not return are simply absent.
Result<Json> TableSchemaStore::GetTableRelationsByDB(const Ctx& ctx, std::string_view project,
                                                     const std::string& table_id,
                                                     const std::string& request_type) const {
  // All three arrays exist from the start, so a table without relations still answers the full
  // shape.
  Json graph{{"parent", Json::array()}, {"child", Json::array()}, {"relateKeys", Json::array()}};
  for (bool parents : {true, false}) {
    auto rows = RelationRows(ctx, *db_, project, parents ? "tableId" : "parentTableId", table_id);
    if (!rows) return Fail(rows.error());
    // Spares a definition query with an empty id list.
    if (rows->empty()) continue;
    std::map<std::string, std::string> keys;  // parent id -> relate key, the later row winning
    std::vector<std::string> ids;
    // Two rows "site" and "backup" that both lead to "station" give one id and, in that order, the
    // relate key "backup".
    for (const auto& r : *rows) {
      const std::string& other = parents ? r.parent_table_id : r.table_id;
      if (parents) keys[other] = r.relate_key;
      bool seen = false;
      for (const auto& x : ids) seen = seen || x == other;
      if (!seen) ids.push_back(other);
    }
    sql::QueryOption q;
    q.filter = Json{{"id", ids}};
    q.project = Projection(kGraphKeys);
    std::vector<entity::Table> defs;
    auto n = Query(ctx, project, q, defs);
    if (!n) return Fail(Wrap400Err(n.error(), parents ? kCodeParentTablesRead : kCodeChildTablesRead));
    for (const auto& t : defs) {
      entity::TableSchema form;
      if (auto st = form.FromEntity(t); !st) return Fail(st.error());
      if (!Keep(form, request_type)) continue;
      graph[parents ? "parent" : "child"].push_back(GraphEntry(form));
      // Added in the same pass as the parent and only after Keep, so relateKeys[i] belongs to
      // parent[i]. The lookup by id makes this hold in whatever order the definitions come back.
      if (parents) graph["relateKeys"].push_back(keys[form.id]);
    }
  }
  return graph;
}

// Reads twice: first the fixed definition form, to learn which functions the tables have, then the
// dynamic rows with their blocks. The rows come back undecoded, so callers pass them through
// NormalizeDefinitionRow. `fail_code` wraps an error of the first read only; 0 leaves that error
// as it is.
Result<std::vector<Json>> TableSchemaStore::ReadDeviceBlocks(const Ctx& ctx, std::string_view project,
                                                             const std::vector<std::string>& ids,
                                                             int64_t fail_code) const {
  std::vector<Json> out;
  if (ids.empty()) return out;
  sql::QueryOption q;
  q.filter = Json{{"id", ids}};
  q.project = Projection(kBlockKeys);
  std::vector<entity::Table> defs;
  auto n = Query(ctx, project, q, defs);
  if (!n) return Fail(fail_code != 0 ? Wrap400Err(n.error(), fail_code) : n.error());
  // Carries nothing but the union of function names: ["device"] and ["device","computed"] give
  // ["device","computed"]. The list is set explicitly because the loop dereferences it.
  entity::TableSchema all;
  all.function = std::vector<std::string>{};
  for (const auto& t : defs) {
    entity::TableSchema form;
    if (auto st = form.FromEntity(t); !st) return Fail(st.error());
    for (const auto& f : Functions(form)) {
      bool seen = false;
      for (const auto& x : *all.function) seen = seen || x == f;
      if (!seen) all.function->push_back(f);
    }
  }
  // The same query again, so both reads cover the same ids. As the functions are a union, a row
  // may bring a block its own table does not have; normalising removes it by the row's own list.
  auto m = QueryDynamic(ctx, project, all, q, out);
  if (!m) return Fail(m.error());
  return out;
}

// Answers the data-point blocks where GetTableRelationsByDB answers schemas, with neither relate
// keys nor a request-type filter. A direction without rows stays an empty array, because
// ReadDeviceBlocks returns at once for no ids.
Result<Json> TableSchemaStore::GetTableRelationsByDBTag(const Ctx& ctx, std::string_view project,
                                                        const std::string& table_id) const {
  Json graph{{"parent", Json::array()}, {"child", Json::array()}};
  for (bool parents : {true, false}) {
    auto rows = RelationRows(ctx, *db_, project, parents ? "tableId" : "parentTableId", table_id);
    if (!rows) return Fail(rows.error());
    std::vector<std::string> ids;
    for (const auto& r : *rows) ids.push_back(parents ? r.parent_table_id : r.table_id);
    auto docs = ReadDeviceBlocks(ctx, project, ids, parents ? kCodeParentTablesRead : kCodeChildTablesRead);
    if (!docs) return Fail(docs.error());
    for (auto& d : *docs) {
      if (auto st = NormalizeDefinitionRow(d, nullptr, false); !st) return Fail(st.error());
      for (const char* block : {"device", "computed"}) {
        // BlockShape would turn a block left as text into {}, hiding the unreadable content; here
        // it fails the call.
        if (d.contains(block) && !d[block].is_object()) {
          return Fail(Errorf(std::string("json: cannot unmarshal the ") + block + " block into its record"));
        }
      }
      Json entry{{"id", d.value("id", "")},
                 {"title", d.value("title", "")},
                 {"device", BlockShape(d, "device", {"driver", "tags", "commands", "settings"})},
                 {"computed", BlockShape(d, "computed", {"auto", "tags", "extraTags", "notExtend", "notOnlineCheck"})}};
      graph[parents ? "parent" : "child"].push_back(std::move(entry));
    }
  }
  return graph;
}

// Finds children from the schemas of the device tables themselves, through GetTableRelations, and
// does not consult the stored relation rows. The full blocks are then read for the children only.
Result<std::vector<Json>> TableSchemaStore::GetChildDataTable(const Ctx& ctx, std::string_view project,
                                                              const std::string& table_id) const {
  sql::QueryOption q;
  // A pattern instead of equality, because a table may have several functions, as in
  // ["device","computed"].
  q.filter = Json{{"function", {{"$regex", "device"}}}};
  q.project = Projection(kBlockKeys);
  std::vector<entity::Table> defs;
  auto n = Query(ctx, project, q, defs);
  if (!n) return Fail(n.error());
  std::vector<std::string> child_ids;
  entity::TableSchema all;
  all.function = std::vector<std::string>{};
  for (const auto& t : defs) {
    entity::TableSchema form;
    if (auto st = form.FromEntity(t); !st) return Fail(st.error());
    for (const auto& f : Functions(form))
      if (!Contains(*all.function, f)) all.function->push_back(f);
    // A table that relates to itself is not its own child. Its functions have already joined the
    // union above, which covers every device table found and so may be wider than the children
    // need.
    if (form.id == table_id) continue;
    for (const auto& r : GetTableRelations(form)) {
      if (r.parent_table_id == table_id && !Contains(child_ids, form.id)) child_ids.push_back(form.id);
    }
  }
  std::vector<Json> out;
  if (child_ids.empty()) return out;
  sql::QueryOption children;
  children.filter = Json{{"id", child_ids}};
  children.project = Projection(kBlockKeys);
  auto m = QueryDynamic(ctx, project, all, children, out);
  if (!m) return Fail(m.error());
  for (auto& d : out) {
    if (auto st = NormalizeDefinitionRow(d, &kBlockKeys, true); !st) return Fail(st.error());
    for (const char* block : {"device", "computed"}) {
      // One child with an unreadable block fails the whole call; no partial list is returned.
      if (d.contains(block) && !d[block].is_object()) {
        return Fail(Errorf(std::string("json: cannot unmarshal the ") + block + " block into its record"));
      }
    }
  }
  return out;
}

}  // namespace core::schema
