/*
 * Keeps the rows that tie a table definition to an asset, and lays project-wide warning rules over
 * the data points inside them. Inserts, updates and replacements first turn the caller's document
 * into a typed row through the definition store, then hand that row to the SQL client; reads go
 * the other way, from an empty row type to a filled row to JSON. The rule merges are separate
 * steps: no read here calls them, and they change in place a record that the caller has already
 * loaded. Apart from its shared dependencies the store holds no state, so one call passes nothing
 * to the next except through the database and the definition cache.
 */
#include "record/table_record_store.h"

#include "entity/base.h"
#include "frame/log/log.h"
#include "schema/table_schema_store.h"
#include "settings/dependencies.h"
#include "sql/client.h"

namespace core::record {
namespace {

constexpr const char* kRecordTable = "table_record";
constexpr const char* kRecordArchiveTable = "table_record_archive";
constexpr const char* kDefinitionTable = "table";
// Appended to a definition id to name the table of its archived assets: the id "pump" gives
// "pump_@archive".
constexpr const char* kArchiveSuffix = "_@archive";

// Empty once surrounding white space is removed.
bool Blank(std::string_view s) { return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos; }

// The comparison is exact, so "", "1" and "TRUE" all select the live table.
const char* RecordTable(const std::string& archive) { return archive == "true" ? kRecordArchiveTable : kRecordTable; }

// Gives the empty text for a non-object, a missing key and a value of another type alike, so
// nested lookups need no checks of their own. Where an absent text must be told from an empty one,
// TableRecordStoreIsTextAt is asked as well.
std::string TableRecordStoreText(const Json& doc, const char* key) {
  if (!doc.is_object()) return {};
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Callers test with this before they convert a member to std::string, because that conversion
// throws on a value that is not a string.
bool TableRecordStoreIsTextAt(const Json& doc, const char* key) {
  if (!doc.is_object()) return false;
  auto it = doc.find(key);
  return it != doc.end() && it->is_string();
}

// A miss yields a shared null, which is itself not an object, so calls can be nested and a gap at
// any depth ends in null. The result refers into `doc`, which therefore has to outlive it.
const Json& TableRecordStoreMember(const Json& doc, const char* key) {
  static const Json kNone;
  if (!doc.is_object()) return kNone;
  auto it = doc.find(key);
  return it == doc.end() ? kNone : *it;
}

// The data-point key a rule kind sets; empty for the kinds no merge looks at.
std::string RuleKey(const Json& rule) {
  // The kinds are matched on their exact text: the first is the alarm for unchanging data, the
  // second the one for data that has not arrived for a long time.
  const std::string type = TableRecordStoreText(rule, "type");
  if (type == "同数据报警") return "sameValueWarn";
  if (type == "长时间不上数报警") return "timeoutWarn";
  return {};
}

const Json* RangeTags(const Json& rule) {
  const Json& tags = TableRecordStoreMember(TableRecordStoreMember(rule, "range"), "tags");
  return tags.is_array() ? &tags : nullptr;
}

// The pointer leads into `record` itself, so edits through it change the record. It holds only
// while "device" and its "tags" are not replaced.
Json* DeviceTags(Json& record) {
  if (!record.is_object()) return nullptr;
  auto device = record.find("device");
  if (device == record.end() || !device->is_object()) return nullptr;
  auto tags = device->find("tags");
  return tags != device->end() && tags->is_array() ? &*tags : nullptr;
}

// The rule's settings for its kind, marked global, on the data point; null when the settings lack them.
void Apply(const Json& rule, const std::string& key, Json& point) {
  // Works on a copy: the same rule may be applied to several points, and the "isGlobal" mark must
  // not end up in the rule. The assignment below replaces whatever the point already had under
  // this key, with null too.
  Json value = TableRecordStoreMember(TableRecordStoreMember(rule, "settings"), key.c_str());
  if (value.is_object()) value["isGlobal"] = true;
  point[key] = std::move(value);
}

}  // namespace

// `db` and `tables` are dereferenced without a check by the methods below, so both must be set;
// only `rules` and `dependencies` may be null.
TableRecordStore::TableRecordStore(TableRecordStoreDeps deps) : d_(std::move(deps)) {}

Status TableRecordStore::CheckTableNode(const Ctx& ctx, std::string_view project, const std::string& record_id,
                                        const std::string& table_id, const std::string& asset_id) const {
  if (Blank(table_id)) return Fail(New400Response(kCodeRecordTableIdEmpty, "关联表ID为空"));
  if (Blank(asset_id)) return Fail(New400Response(kCodeRecordAssetIdEmpty, "关联资产ID为空"));
  sql::QueryOption q;
  // The record's own id is left out, so saving r1 again with its unchanged pair t1/a1 counts 0
  // rows, while r2 asking for that pair counts r1 and is refused.
  q.filter = Json{{"id", {{"$ne", record_id}}}, {"tableInfo", table_id}, {"tableData", asset_id}};
  auto n = Count(ctx, project, "", q);
  if (!n) return Fail(n.error());
  if (*n > 0) return Fail(New400Response(kCodeRecordPairTaken, ""));
  return Ok();
}

Result<int64_t> TableRecordStore::Count(const Ctx& ctx, std::string_view project, const std::string& archive,
                                        const sql::QueryOption& query) const {
  // Only the model of this row type is used, so an empty definition will do. `rec` has to stay
  // alive through the count, since the model is reached through it.
  auto rec = d_.tables->GetTableRecordEmptyStruct(project, entity::TableSchema{});
  if (!rec) return Fail(rec.error());
  return d_.db->Count(ctx, project, RecordTable(archive), query, &rec->type->Model());
}

Result<Json> TableRecordStore::Get(const Ctx& ctx, std::string_view project, const std::string& archive,
                                   const std::string& id, const entity::TableSchema& def) const {
  auto rec = d_.tables->GetTableRecordEmptyStruct(project, def);
  if (!rec) return Fail(rec.error());
  if (auto st = d_.db->FindByID(ctx, project, RecordTable(archive), id, rec->Dest()); !st) return Fail(st.error());
  auto doc = rec->ToJson();
  if (!doc) return Fail(doc.error());
  Json& record = *doc;
  // Callers can rely on "id" being there even when no row filled the struct.
  if (!record.contains("id")) record["id"] = "";
  const bool has_functions = def.function.has_value();
  // Here "tableData" is still the asset's id, which the lookup below needs; only after that lookup
  // succeeds does the row take its place.
  if (has_functions && TableRecordStoreIsTextAt(record, "tableData")) {
    auto asset = d_.tables->GetTableDataEmptyStruct(project, def);
    if (!asset) return Fail(asset.error());
    const std::string table = archive == "true" ? def.id + kArchiveSuffix : def.id;
    if (auto st = d_.db->FindByID(ctx, project, table, record["tableData"], asset->Dest()); !st) {
      return Fail(st.error());
    }
    auto row = asset->ToJson();
    if (!row) return Fail(row.error());
    if (!row->contains("id")) (*row)["id"] = "";
    record["tableData"] = std::move(*row);
  }
  // The contains test has to come first, as indexing a missing key would insert a null "tableInfo"
  // into the record.
  if (has_functions && record.contains("tableInfo") && !record["tableInfo"].is_null()) {
    record["tableInfo"] = def.ToJson();
  }
  // `record` is a reference into `doc`, so without the move the whole document would be copied.
  return std::move(record);
}

Result<std::vector<Json>> TableRecordStore::FindByPair(const Ctx& ctx, std::string_view project,
                                                       const std::string& table_id,
                                                       const std::string& asset_id) const {
  auto list = d_.tables->GetTableRecordEmptyStructList(project, entity::TableSchema{});
  if (!list) return Fail(list.error());
  sql::QueryOption q;
  q.filter = Json{{"tableInfo", table_id}, {"tableData", asset_id}};
  if (auto n = d_.db->FindFilter(ctx, project, kRecordTable, q, list->Dest()); !n) return Fail(n.error());
  return list->TakeJson();
}

Result<bool> TableRecordStore::Focus(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                     const std::string& table_id, const std::string& asset_id) const {
  // Built on the first call and kept for the life of the process, so the pointer given to the
  // destination stays valid.
  static const sql::TableModel kModel = entity::TableDataStatusFocus::Model();
  sql::QueryOption q;
  q.filter = Json{{"userId", user_id}, {"tableId", table_id}, {"tableDataId", asset_id}};
  q.limit = 1;
  std::vector<sql::Row> rows;
  auto n = d_.db->FindFilter(ctx, project, entity::TableDataStatusFocus::TableName(), q, sql::Dest(rows, &kModel));
  if (!n) return Fail(n.error());
  if (rows.empty()) return false;
  entity::TableDataStatusFocus row;
  if (auto st = row.FromRow(rows.front()); !st) return Fail(st.error());
  return row.focus.value_or(false);
}

// Works in two passes: first it picks the rules that have a range tag for this table and asset,
// then it applies them to the record's points by point id. The record is left untouched when
// nothing is picked or it has no "device"."tags" list.
void TableRecordStore::MergeGlobalRule(const Ctx& ctx, std::string_view project, Json& record,
                                       const std::string& table_id, const std::string& asset_id) const {
  // The null tests stand before ServiceDeployed because its argument is dereferenced.
  if (!d_.rules || !d_.dependencies || !settings::ServiceDeployed(*d_.dependencies, "warning")) return;
  const Json query{{"project", {{"id", 1}, {"name", 1}, {"settings", 1}, {"type", 1}, {"range", 1}}}};
  // The rule query is no part of the request: it is not cancelled with it.
  Ctx bg = NewTaskCtx(ctx);
  auto rules = d_.rules->QueryRule(bg, std::string(project), query);
  if (!rules) {
    log::WithContext(ctx).Error("全局规则接口查询错误,{}", rules.error().Text());
    return;
  }
  if (!rules->is_array()) return;
  // The pointers lead into `rules`, which must not be changed or released until the merge is done.
  std::vector<const Json*> selected;
  for (const auto& rule : *rules) {
    if (TableRecordStoreText(TableRecordStoreMember(rule, "range"), "type") != "tableData") continue;
    const Json* range = RangeTags(rule);
    if (range == nullptr) continue;
    for (const auto& tag : *range) {
      if (TableRecordStoreText(TableRecordStoreMember(tag, "table"), "id") == table_id &&
          TableRecordStoreText(TableRecordStoreMember(tag, "tableData"), "id") == asset_id) {
        selected.push_back(&rule);
        // One matching tag is enough; stopping here keeps a rule from being picked once per tag.
        break;
      }
    }
  }
  if (selected.empty()) return;
  Json* tags = DeviceTags(record);
  if (tags == nullptr) return;
  for (auto& point : *tags) {
    if (!TableRecordStoreIsTextAt(point, "id")) continue;
    const std::string id = point["id"];
    // Rules apply in the order they were answered, so of two rules of the same kind for point "p1"
    // the later one's settings remain. Rules of different kinds write different keys and both
    // stay.
    for (const Json* rule : selected) {
      const std::string key = RuleKey(*rule);
      if (key.empty()) continue;
      // The rule was chosen by table and asset; its data points are matched by id alone.
      for (const auto& tag : *RangeTags(*rule)) {
        // For example, a rule with the tags t1/a1/p1 and t2/a2/p2, picked for t1/a1, also sets a
        // point "p2" of this record.
        if (TableRecordStoreText(tag, "id") == id) Apply(*rule, key, point);
      }
    }
  }
}

// Takes "tableInfo" and "tableData" either as plain ids or as the expanded objects that Get puts
// there, and reduces both to ids before matching. Unlike MergeGlobalRule it does not look at the
// range's "type".
void TableRecordStore::MergeGlobalRuleMulti(Json& record, const Json& rules) {
  if (!rules.is_array() || rules.empty() || !record.is_object()) return;
  const Json& info = TableRecordStoreMember(record, "tableInfo");
  if (info.is_null()) return;
  std::string table_id;
  if (info.is_string()) {
    table_id = info.get<std::string>();
  } else if (info.is_object()) {
    if (TableRecordStoreIsTextAt(info, "id")) {
      table_id = info["id"];
    } else {
      log::Error("全局规则合并，返回结果中不存在表ID字段");
    }
  }
  if (table_id.empty()) {
    log::Error("资产ID字段不存在或类型错误");
    return;
  }
  const Json& data = TableRecordStoreMember(record, "tableData");
  // Kept apart from `asset_id` because an empty id still takes part in the matching, whereas a
  // null or otherwise typed "tableData" ends the merge without a log line.
  bool has_asset = false;
  std::string asset_id;
  if (data.is_string()) {
    has_asset = true;
    asset_id = data.get<std::string>();
  } else if (data.is_object()) {
    if (TableRecordStoreIsTextAt(data, "id")) {
      has_asset = true;
      asset_id = data["id"];
    } else {
      log::Error("全局规则合并，返回结果中不存在表记录ID字段");
      has_asset = true;  // the empty text
    }
  }
  Json* tags = DeviceTags(record);
  if (tags == nullptr || !has_asset) return;
  for (auto& point : *tags) {
    if (!TableRecordStoreIsTextAt(point, "id")) continue;
    const std::string id = point["id"];
    for (const auto& rule : rules) {
      const std::string key = RuleKey(rule);
      const Json* range = RangeTags(rule);
      if (key.empty() || range == nullptr) continue;
      for (const auto& tag : *range) {
        // All three ids must agree within one tag: for point p1 of t1/a1 the tag t1/a1/p1 applies
        // and t1/a1/p2 does not. The separate text test matters when `asset_id` is empty, since a
        // tag without an asset id would otherwise compare equal.
        if (TableRecordStoreText(TableRecordStoreMember(tag, "table"), "id") == table_id &&
            TableRecordStoreIsTextAt(TableRecordStoreMember(tag, "tableData"), "id") &&
            TableRecordStoreText(TableRecordStoreMember(tag, "tableData"), "id") == asset_id &&
            TableRecordStoreText(tag, "id") == id) {
          Apply(rule, key, point);
        }
      }
    }
  }
}

Status TableRecordStore::Insert(const Ctx& ctx, std::string_view project, const std::string& table_id,
                                Json& doc) const {
  // A document that cannot be turned into a row is reported as a bad request with kCodeWriteRow,
  // while a database error is passed on unchanged.
  auto rec = d_.tables->GetExtStruct(ctx, project, table_id, doc);
  if (!rec) return Fail(Wrap400Err(rec.error(), kCodeWriteRow));
  // Save creates the project's database, the table or its missing columns when they are not there yet.
  if (auto n = d_.db->Save(ctx, project, kRecordTable, rec->Item()); !n) return Fail(n.error());
  return Ok();
}

Status TableRecordStore::Update(const Ctx& ctx, std::string_view project, const std::string& table_id,
                                const std::string& id, Json& doc) const {
  auto rec = d_.tables->GetExtStruct(ctx, project, table_id, doc);
  if (!rec) return Fail(Wrap400Err(rec.error(), kCodeWriteRow));
  // The returned count is not looked at, so a write that matched no row still answers Ok.
  if (auto n = d_.db->UpdateByID(ctx, project, kRecordTable, id, rec->Item()); !n) return Fail(n.error());
  return Ok();
}

Status TableRecordStore::Replace(const Ctx& ctx, std::string_view project, const std::string& table_id,
                                 const std::string& id, Json& doc) const {
  auto rec = d_.tables->GetExtStruct(ctx, project, table_id, doc);
  if (!rec) return Fail(Wrap400Err(rec.error(), kCodeWriteRow));
  // Unlike Update, this overwrites columns that `doc` leaves out, so a partial document loses
  // stored values.
  if (auto n = d_.db->ReplaceByID(ctx, project, kRecordTable, id, rec->Item()); !n) return Fail(n.error());
  return Ok();
}

Status TableRecordStore::Delete(const Ctx& ctx, std::string_view project, const std::string& id) const {
  return d_.db->DeleteByID(ctx, project, kRecordTable, id);
}

Status TableRecordStore::UpdateDefinition(const Ctx& ctx, std::string_view project, const entity::TableSchema& def,
                                          Json def_map) const {
  // `def_map` is this call's own copy. The id of `def` overrides any id it carries, so the row
  // built and the row addressed below agree.
  def_map["id"] = def.id;
  auto rec = d_.tables->GetTableStructForRecord(project, def_map, def);
  if (!rec) return Fail(rec.error());
  // The result is held back until the cached definitions are dropped: dropping them before the
  // write would let a concurrent read load the old row again.
  auto n = d_.db->UpdateByID(ctx, project, kDefinitionTable, def.id, rec->Item());
  // Whatever the write did, the definitions this process keeps of the project are read again.
  d_.tables->ForgetDefinitions(project);
  if (!n) return Fail(n.error());
  return Ok();
}

Result<Json> TableRecordStore::DefinitionBlocks(const Ctx& ctx, std::string_view project,
                                                const entity::TableSchema& def) const {
  sql::QueryOption q;
  q.filter = Json{{"id", def.id}};
  q.project = Json{{"schema", 1}, {"function", 1}, {"device", 1}, {"computed", 1}};
  std::vector<Json> docs;
  if (auto n = d_.tables->QueryDynamic(ctx, project, def, q, docs); !n) return Fail(n.error());
  // No row is a normal answer, told from a failure by a null document.
  if (docs.empty()) return Json();
  Json row = std::move(docs.front());
  Json functions = Json::array();
  // The list may arrive as JSON text or already as an array. A missing, null or empty value means
  // no functions, but text that does not parse is an error.
  if (auto f = row.find("function"); f != row.end()) {
    if (f->is_string() && !f->get_ref<const std::string&>().empty()) {
      auto parsed = entity::ParseJsonText(f->get<std::string>());
      if (!parsed) return Fail(parsed.error());
      functions = std::move(*parsed);
    } else if (f->is_array()) {
      functions = *f;
    }
  }
  if (!functions.is_array()) return Fail(Errorf("json: cannot unmarshal the function list into []string"));
  // All names are checked before the row is altered, because the loop below converts each one to a
  // string.
  for (const auto& name : functions) {
    if (!name.is_string()) return Fail(Errorf("json: cannot unmarshal the function list into []string"));
  }
  row["function"] = functions;
  for (const auto& name : functions) {
    const std::string key = name;
    auto it = row.find(key);
    // Adding a key may invalidate `it`, so the loop moves on at once. A function that has no
    // stored value thus reads as {}.
    if (it == row.end() || it->is_null()) {
      row[key] = Json::object();
      continue;
    }
    if (!it->is_string()) continue;
    const std::string text = *it;
    if (text.empty()) {
      *it = Json::object();
      continue;
    }
    // An object, else a list; a text that is neither stays as it is.
    Json parsed = Json::parse(text, nullptr, false);
    // Parsing was told not to throw, so bad text shows up as a discarded value. The text "[1]"
    // becomes a list, while "5", though valid JSON, stays text.
    if (!parsed.is_discarded() && (parsed.is_object() || parsed.is_array())) *it = std::move(parsed);
  }
  return row;
}

}  // namespace core::record
