/*
 * Checks and normalizes configuration documents, then hands them to the store. Update and Replace
 * share one path, Change, and differ only in its final store call. Create looks for the record of
 * the table and asset: if there is one, it reads it through Get, folds the dotted keys in and goes
 * on through Update; otherwise it inserts. For device tables the definition is refreshed before
 * the record is written. The queue's thread feeds its items into Create, so they follow the same
 * rules. Documents are changed in place along the way, while the service itself holds nothing but
 * its dependencies.
 */
#include "record/table_record_service.h"

#include <algorithm>

#include "cache/caches.h"
#include "cache/table_data.h"
#include "entity/base.h"
#include "frame/log/log.h"
#include "frame/mq/mq.h"
#include "frame/task/import_table_record_channel.h"
#include "schema/definition_rules.h"
#include "schema/table_schema_service.h"
#include "schema/table_schema_store.h"
#include "schema/tag_check.h"
#include "util/dotted_path.h"
#include "util/time_util.h"
#include "util/value_util.h"

namespace core::record {
namespace {

// A missing key, a value that is no text and a document that is no object all give the empty
// string; IsTextAt tells these apart from a stored empty text.
std::string Text(const Json& doc, const char* key) {
  if (!doc.is_object()) return {};
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool IsTextAt(const Json& doc, const char* key) {
  if (!doc.is_object()) return false;
  auto it = doc.find(key);
  return it != doc.end() && it->is_string();
}

// Answers a shared null instead of failing, so lookups can be chained: Member(Member(doc,
// "computed"), "tags") is null when either level is missing. The reference may point into `doc`
// and must not outlive it.
const Json& Member(const Json& doc, const char* key) {
  static const Json kNone;
  if (!doc.is_object()) return kNone;
  auto it = doc.find(key);
  return it == doc.end() ? kNone : *it;
}

bool HasFunction(const entity::TableSchema& def, std::string_view name) {
  if (!def.function) return false;
  for (const auto& f : *def.function)
    if (f == name) return true;
  return false;
}

// Global warning parts that a read merged into the data points are not the record's own: a part that carries
// "isGlobal" (whatever its value) is stored as an empty document.
void StripGlobalParts(Json& doc) {
  auto device = doc.find("device");
  if (device == doc.end() || !device->is_object()) return;
  auto tags = device->find("tags");
  if (tags == device->end() || !tags->is_array()) return;
  for (auto& point : *tags) {
    if (!point.is_object()) continue;
    for (const char* key : {"timeoutWarn", "sameValueWarn"}) {
      auto part = point.find(key);
      if (part == point.end() || !part->is_object()) continue;
      auto global = part->find("isGlobal");
      // A null "isGlobal" counts as absent and the part stays as sent, while any other value,
      // false included, empties it: {"isGlobal": false, "x": 1} becomes {}.
      if (global != part->end() && !global->is_null()) *part = Json::object();
    }
  }
}

// Function texts decoded: a document, else a list; a text that is neither stays.
void DecodeFunctions(Json& record) {
  for (auto& [key, value] : record.items()) {
    // These keys hold ids, which must stay texts even if their characters would parse as JSON.
    if (key == "id" || key == "tableInfo" || key == "tableData") continue;
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) continue;
    // With `false` as the last argument a syntax error gives a discarded value instead of an
    // exception. The text `12` does parse, but to a number, so it stays a text.
    Json parsed = Json::parse(value.get<std::string>(), nullptr, false);
    if (!parsed.is_discarded() && (parsed.is_object() || parsed.is_array())) value = std::move(parsed);
  }
}

// The entries of computed.tags that are documents with a "startTime" document, in list order.
Json ScheduledPoints(const Json& doc) {
  Json out = Json::array();
  const Json& tags = Member(Member(doc, "computed"), "tags");
  if (!tags.is_array()) return out;
  for (const auto& t : tags) {
    if (t.is_object() && Member(t, "startTime").is_object()) out.push_back(t);
  }
  return out;
}

// A function value that an update leaves stored: absent, null or the empty text.
bool KeepsStored(const Json& doc, const char* key) {
  // An empty object is not in this group: {"device": {}} is a value to write, and the stored block
  // does not survive it.
  const Json& v = Member(doc, key);
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty());
}

// Counted in dots, and the limit itself is refused: a key with 63 dots (64 parts) passes, one with
// 64 dots fails.
constexpr std::ptrdiff_t kMaxDottedDepth = 64;

// The keys of a document with a dot, moved out of it into `target` at their paths; answers their first parts.
Result<std::vector<std::string>> MoveDottedKeys(Json& doc, Json& target) {
  // The keys are collected first because the loop below erases from `doc`, which must not happen
  // while iterating over it.
  std::vector<std::string> dotted;
  for (const auto& [k, _] : doc.items())
    if (k.find('.') != std::string::npos) dotted.push_back(k);
  std::vector<std::string> firsts;
  for (const auto& key : dotted) {
    // A key of many dots would nest the stored record deeper than any request body may.
    if (std::count(key.begin(), key.end(), '.') >= kMaxDottedDepth) {
      return Fail(KindError(ErrorKind::kInvalidInput, "配置键层级过深"));
    }
    // Keys are moved one by one, so when a later key fails, `doc` has already lost the earlier
    // ones; callers give the document up on an error.
    Json value = std::move(doc[key]);
    doc.erase(key);
    if (auto st = util::BaseSet(&target, key, ".", std::move(value)); !st) return Fail(st.error());
    // Each first part is listed once: "device.a" and "device.b.c" together give just "device", and
    // the caller then copies that block a single time.
    std::string first = key.substr(0, key.find('.'));
    if (std::find(firsts.begin(), firsts.end(), first) == firsts.end()) firsts.push_back(std::move(first));
  }
  return firsts;
}

}  // namespace

TableRecordService::TableRecordService(TableRecordServiceDeps deps) : d_(std::move(deps)) {}

Status TableRecordService::AddFormatedList(Json& doc) {
  // "tableInfo" goes first, so when both references are bad its code is the one reported.
  if (auto st = util::FormatObjectToIDListMap(doc, "tableInfo", "id"); !st) {
    return Fail(Wrap400Err(st.error(), kCodeRecordTableRef));
  }
  if (auto st = util::FormatObjectToIDListMap(doc, "tableData", "id"); !st) {
    return Fail(Wrap400Err(st.error(), kCodeRecordAssetRef));
  }
  return Ok();
}

Result<entity::TableSchema> TableRecordService::Definition(const Ctx& ctx, std::string_view project,
                                                           const std::string& table_id) const {
  auto row = d_.store->Tables().Get(ctx, project, table_id);
  if (!row) return Fail(row.error());
  entity::TableSchema def;
  if (auto st = def.FromEntity(*row); !st) return Fail(st.error());
  return def;
}

void TableRecordService::DropCached(const Ctx& ctx, std::string_view project, const std::string& table_id,
                                    const std::string& asset_id) const {
  // Both the caches and Redis are needed; with either one null the call does nothing and writes
  // work without a cache.
  if (!d_.caches || !d_.redis) return;
  // A stale entry expires on its own; the write goes ahead either way.
  (void)cache::table_data::TriggerDelete(ctx, *d_.caches, *d_.redis, std::string(project), table_id, Json(asset_id));
}

Status TableRecordService::Update(const Ctx& ctx, std::string_view project, const std::string& id,
                                  const std::string&, Json& doc) const {
  return Change(ctx, project, id, doc, Write::kUpdate);
}

Status TableRecordService::Replace(const Ctx& ctx, std::string_view project, const std::string& id,
                                   const std::string&, Json& doc) const {
  return Change(ctx, project, id, doc, Write::kReplace);
}

// The only write is the store call at the end, so a failure at any earlier step leaves the stored
// record as it was. The caller's `doc` may already have been altered by then.
Status TableRecordService::Change(const Ctx& ctx, std::string_view project, const std::string& id, Json& doc,
                                  Write mode) const {
  if (doc.is_null()) doc = Json::object();
  if (!doc.is_object()) return Fail(New400Response(kCodeWriteRow, "记录配置需要一个对象"));
  // A creation time is checked, never stored.
  if (IsTextAt(doc, "createTime")) {
    // The layout is derived from the text itself and the time is read in the local zone; a text
    // that cannot be converted ends the write here.
    const std::string text = doc["createTime"];
    auto t = util::ConvertStringToTime(util::FormatTimeFormat(text), text, util::Zone::Local());
    if (!t) return Fail(t.error());
  }
  // 2-3. References to ids; a pair of texts must belong to this record alone.
  if (auto st = AddFormatedList(doc); !st) return st;
  // This has to follow AddFormatedList, because a reference sent as an object becomes a text only
  // there. The check compares a pair, so it runs only when both ids are in the document.
  if (IsTextAt(doc, "tableInfo") && IsTextAt(doc, "tableData")) {
    if (auto st = d_.store->CheckTableNode(ctx, project, id, doc["tableInfo"].get<std::string>(),
                                             doc["tableData"].get<std::string>()); !st) return st;
  }
  // 4-6. The table, from the document or else from the stored record; the stored record must be readable with it.
  std::string table_id = Text(doc, "tableInfo");
  if (table_id.empty()) {
    // The table is not known yet, so this read passes an empty definition and uses nothing but
    // "tableInfo" from the result.
    auto stored = d_.store->Get(ctx, project, "", id, entity::TableSchema{});
    if (!stored) return Fail(stored.error());
    table_id = Text(*stored, "tableInfo");
  }
  auto def = Definition(ctx, project, table_id);
  if (!def) return Fail(def.error());
  if (auto stored = d_.store->Get(ctx, project, "", id, *def); !stored) return Fail(stored.error());
  // 7-9. The row: the stored record keeps its id whatever the document says.
  StripGlobalParts(doc);
  // Set after the checks and right before the write, so an "id" sent by the caller can never
  // redirect the write to another record.
  doc["id"] = id;
  return mode == Write::kUpdate ? d_.store->Update(ctx, project, table_id, id, doc)
                                : d_.store->Replace(ctx, project, table_id, id, doc);
}

Result<Json> TableRecordService::Get(const Ctx& ctx, std::string_view project, const std::string& archive,
                                     const std::string& id, const std::string& user_id) const {
  // The record is read twice: this bare read yields the table and asset ids, and the table id
  // leads to the definition that the full read below needs.
  auto bare = d_.store->Get(ctx, project, archive, id, entity::TableSchema{});
  if (!bare) return Fail(bare.error());
  const std::string table_id = Text(*bare, "tableInfo");
  const std::string asset_id = Text(*bare, "tableData");
  auto def = Definition(ctx, project, table_id);
  if (!def) return Fail(def.error());
  sql::QueryOption q;
  q.filter = Json{{"id", id}};
  auto n = d_.store->Count(ctx, project, archive, q);
  if (!n) return Fail(n.error());
  // A count of zero is answered as an empty object, not as an error, before the full read is
  // tried.
  if (*n == 0) return Json::object();
  auto record = d_.store->Get(ctx, project, archive, id, *def);
  if (!record) return Fail(record.error());
  // Besides serving the reader, this lets Create set a dotted path inside a block it got from
  // here; a block still held as text has no nested values to set.
  DecodeFunctions(*record);
  auto focus = d_.store->Focus(ctx, project, user_id, table_id, asset_id);
  if (!focus) {
    if (focus.error().Text() != "record not found") return Fail(Wrap400Err(focus.error(), kCodeFocusRead));
    *focus = false;
  }
  (*record)["focus"] = *focus;
  // The merged rules are meant for reading. When Create writes a block from this result back,
  // StripGlobalParts in Change empties the parts marked as global.
  d_.store->MergeGlobalRule(ctx, project, *record, table_id, asset_id);
  return std::move(*record);
}

Status TableRecordService::Delete(const Ctx& ctx, std::string_view project, const std::string& id,
                                  const std::string&) const {
  // Supplies the table id only; the read that decides whether the record may go is the one made
  // with the definition below.
  auto bare = d_.store->Get(ctx, project, "", id, entity::TableSchema{});
  if (!bare) return Fail(bare.error());
  auto def = Definition(ctx, project, Text(*bare, "tableInfo"));
  if (!def) return Fail(def.error());
  // A record whose asset cannot be read is kept.
  if (auto record = d_.store->Get(ctx, project, "", id, *def); !record) return Fail(record.error());
  return d_.store->Delete(ctx, project, id);
}

Result<std::string> TableRecordService::CheckTableNodePost(const Ctx& ctx, std::string_view project,
                                                           const std::string& table_id,
                                                           const std::string& asset_id) const {
  // Ids made up of white space alone count as empty, so "  " is refused before the store is asked.
  auto blank = [](const std::string& s) { return s.find_first_not_of(" \t\n\v\f\r") == std::string::npos; };
  if (blank(table_id)) return Fail(New400Response(kCodeRecordTableIdEmpty, "关联表ID为空"));
  if (blank(asset_id)) return Fail(New400Response(kCodeRecordAssetIdEmpty, "关联资产ID为空"));
  auto found = d_.store->FindByPair(ctx, project, table_id, asset_id);
  if (!found) return Fail(found.error());
  if (found->empty()) return std::string();
  // Should the store return several records for the pair, the first one is used.
  const Json& first = found->front();
  // This must be an error and not an empty answer: Create takes an empty id as "no record yet" and
  // would insert a second record for the pair.
  if (!IsTextAt(first, "id")) return Fail(New400Response(kCodeRecordStoredId, "查询回来的记录配置的ID字段不存在"));
  return first["id"].get<std::string>();
}

// Checks the data points in the table's definition, then decides whether the scheduler has to be
// told. `as_read` is the record before the change and `doc` the document about to be written.
Status TableRecordService::CheckPoints(const Ctx& ctx, std::string_view project, const entity::TableSchema& def,
                                       const Json& as_read, const Json& doc) const {
  auto blocks = d_.store->DefinitionBlocks(ctx, project, def);
  if (!blocks) return Fail(blocks.error());
  if (blocks->is_null()) return Fail(New400Response(kCodeNoDefinition, "未查询到对应的表定义"));
  Json device = Member(*blocks, "device");
  Json computed = Member(*blocks, "computed");
  // A block the definition lacks is checked as an empty object, whereas a block of another type,
  // such as a list, ends the call with an error.
  if (device.is_null()) device = Json::object();
  if (computed.is_null()) computed = Json::object();
  if (!device.is_object()) return Fail(Errorf("json: cannot unmarshal the device block of the table into an object"));
  if (!computed.is_object()) {
    return Fail(Errorf("json: cannot unmarshal the computed block of the table into an object"));
  }
  schema::TagSets sets;
  // CheckTags works on the local copies, so whatever it changes in them does not reach the
  // definition.
  auto scheduled = schema::CheckTags(&device, &computed, sets);
  if (!scheduled) return Fail(scheduled.error());
  if (!*scheduled) return Ok();
  // Both lists are compared as encoded text, so order counts as well: points [a, b] stored and [b,
  // a] sent are a change and lead to a notice.
  auto before = entity::EncodeJson(ScheduledPoints(as_read));
  if (!before) return Fail(before.error());
  auto now = entity::EncodeJson(ScheduledPoints(doc));
  if (!now) return Fail(now.error());
  // The scheduler reloads its computations; the notice goes out before the record is written.
  if (*before != *now && d_.mq) (void)d_.mq->Publish(ctx, {"cronTask", std::string(project), "all"}, "");
  return Ok();
}

// Recomputes the definition's display columns from the points the record will hold. A null
// `as_read` means a creation: there are no earlier points, and the form documents are not merged.
Status TableRecordService::RefreshDefaults(const Ctx& ctx, std::string_view project, const entity::TableSchema& def,
                                           const Json* as_read, const Json& doc) const {
  if (auto st = schema::CheckFunctionView(doc); !st) return st;
  if (as_read != nullptr) {
    if (auto st = schema::CheckFunctionView(*as_read); !st) return st;
  }
  // The data points the record holds once written: a block that the update leaves alone keeps its stored points,
  // so its display columns stay.
  auto tags_of = [&](const char* block) -> Json {
    // For an update without "computed", the tags come from the stored block. Reading them from
    // `doc` would give null, as if all computed points had been removed.
    if (as_read != nullptr && KeepsStored(doc, block)) return Member(Member(*as_read, block), "tags");
    return Member(Member(doc, block), "tags");
  };
  const Json device_tags = tags_of("device");
  const Json computed_tags = tags_of("computed");
  Json old_device, old_computed;
  if (as_read != nullptr) {
    old_device = Member(Member(*as_read, "device"), "tags");
    old_computed = Member(Member(*as_read, "computed"), "tags");
  }
  // A deep copy, because the sync below edits the defaults while `def` must keep the old ones for
  // the comparison further down. Defaults that are no object start as an empty one.
  Json defaults = def.default_properties.is_object() ? util::DeepCopy(def.default_properties) : Json::object();
  schema::SyncShowInTableColumns(device_tags, computed_tags, old_device, old_computed, defaults,
                                 as_read != nullptr ? schema::WriteKind::kReplace : schema::WriteKind::kCreate);
  Json def_map{{"defaultProperties", defaults}};
  if (as_read != nullptr) {
    // Display columns that came or went are brought into the form documents as well.
    Json forms{{"defaultProperties", defaults}, {"schema", def.schema}, {"draft", def.draft}};
    // The defaults from before the sync; the merge needs old and new side by side to see which
    // columns came or went.
    const Json previous = def.default_properties.is_object() ? def.default_properties : Json::object();
    schema::MergeDefaultProperties(forms, previous, schema::WriteKind::kUpdate);
    for (const char* key : {"schema", "draft"}) {
      // The string_view makes this a comparison of characters; two plain `const char*` would be
      // compared by address.
      const Json& was = key == std::string_view("schema") ? def.schema : def.draft;
      // A form document enters the change only if the merge altered it, so an untouched "schema"
      // or "draft" is not part of the update.
      if (forms[key] != was) def_map[key] = forms[key];
    }
  }
  return d_.store->UpdateDefinition(ctx, project, def, std::move(def_map));
}

Result<Json> TableRecordService::Create(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                        Json& doc) const {
  if (!doc.is_object()) return Fail(New400Response(kCodeRecordNoTable, "传入参数不含关联的表字段"));
  // 1-3. The record id, the references as ids.
  if (!IsTextAt(doc, "id")) doc["id"] = entity::NewObjectId();
  if (auto st = AddFormatedList(doc); !st) return Fail(st.error());
  if (!IsTextAt(doc, "tableInfo")) return Fail(New400Response(kCodeRecordNoTable, "传入参数不含关联的表字段"));
  if (!IsTextAt(doc, "tableData")) return Fail(New400Response(kCodeRecordNoAsset, "传入参数不含关联的设备字段"));
  const std::string table_id = doc["tableInfo"];
  const std::string asset_id = doc["tableData"];
  // 4-6. The table must exist.
  DropCached(ctx, project, table_id, asset_id);
  auto def = Definition(ctx, project, table_id);
  if (!def) return Fail(def.error());
  // Definition answers an unknown table id with an empty form, not an error, so the missing id is
  // what shows that the table does not exist.
  if (def->id.empty()) return Fail(errs::NotFound());
  const bool is_device = HasFunction(*def, "device");
  // Update the pair's record, or insert one.
  auto existing = CheckTableNodePost(ctx, project, table_id, asset_id);
  if (!existing) return Fail(existing.error());
  if (!existing->empty()) {
    doc["id"] = *existing;
    auto stored = Get(ctx, project, "", *existing, user_id);
    if (!stored) return Fail(stored.error());
    // The copy must be taken before MoveDottedKeys writes into `*stored`; otherwise the old and
    // new points would look alike and the comparisons below would find no change.
    const Json as_read = util::DeepCopy(*stored);
    // Dotted keys change one nested value of the stored record; the document then carries the whole blocks.
    auto firsts = MoveDottedKeys(doc, *stored);
    if (!firsts) return Fail(firsts.error());
    for (const auto& first : *firsts) {
      // Example: stored {"device": {"a": 1, "b": 2}} and sent {"device.a": 5} give `doc`
      // {"device": {"a": 5, "b": 2}}. With only the sent part, the update would lose "b".
      if (stored->contains(first)) doc[first] = (*stored)[first];
    }
    if (is_device) {
      // The check comes before the refresh, so a definition with bad points ends the call before
      // its display columns are written.
      if (auto st = CheckPoints(ctx, project, *def, as_read, doc); !st) return Fail(st.error());
      if (auto st = RefreshDefaults(ctx, project, *def, &as_read, doc); !st) return Fail(st.error());
    }
    if (auto st = Update(ctx, project, *existing, user_id, doc); !st) return Fail(st.error());
    DropCached(ctx, project, table_id, asset_id);
    return Json{{"InsertedID", *existing}};
  }
  // A new record takes its dotted keys as nested values: a setting sent for an asset without a record yet is
  // stored, not dropped.
  Json expanded = Json::object();
  auto firsts = MoveDottedKeys(doc, expanded);
  if (!firsts) return Fail(firsts.error());
  for (const auto& first : *firsts) {
    if (!expanded.contains(first)) continue;
    // Two objects are merged: {"device": {"x": 1}, "device.y": 2} becomes {"device": {"x": 1, "y":
    // 2}}. When the plain value is missing or no object, the expanded block takes its place.
    if (doc.contains(first) && doc[first].is_object() && expanded[first].is_object()) {
      doc[first].merge_patch(expanded[first]);
    } else {
      doc[first] = expanded[first];
    }
  }
  if (is_device) {
    if (auto st = RefreshDefaults(ctx, project, *def, nullptr, doc); !st) return Fail(st.error());
  }
  if (auto st = d_.store->Insert(ctx, project, table_id, doc); !st) return Fail(st.error());
  DropCached(ctx, project, table_id, asset_id);
  return Json{{"InsertedID", doc["id"]}};
}

// ---- the queue's consumer ----

TableRecordReceiver::TableRecordReceiver(std::shared_ptr<const TableRecordService> service,
                                         std::shared_ptr<task::ImportTableRecordChannel> channel,
                                         std::string root_user)
    : service_(std::move(service)), channel_(std::move(channel)), root_user_(std::move(root_user)) {
  // Started in the body, after all members are initialized, because the thread uses the service,
  // channel and root user at once.
  thread_ = std::thread([this] { ReceiveChannelData(); });
}

TableRecordReceiver::~TableRecordReceiver() {
  // Closing has to come before the join: it is what makes Receive return nothing and the loop end.
  // Joining first would wait on a thread that is still waiting for items.
  const size_t dropped = channel_->Close();
  if (thread_.joinable()) thread_.join();
  if (dropped > 0) log::Warn("设备类型配置队列关闭，丢弃 {} 条未处理的配置", dropped);
}

void TableRecordReceiver::ReceiveChannelData() {
  while (auto item = channel_->Receive()) {
    const Json& m = *item;
    // These tests also protect the conversions to text below and in the error log, which would
    // throw on a value of another type.
    if (!IsTextAt(m, "tableDataID") || !IsTextAt(m, "tableId") || !IsTextAt(m, "projectID") ||
        !Member(m, "data").is_object()) {
      continue;
    }
    const std::string project = m["projectID"];
    Ctx ctx;
    ctx.project_id = project;
    ctx.user_id = root_user_;
    ctx.module = "设备类型配置";
    // Moves only "data" out of the item; the ids read through `m` stay intact for the log line
    // after a failure.
    Json data = std::move((*item)["data"]);
    // Starts as a failure, so only a creation that returns normally can turn it into a success.
    Result<Json> done = Fail(errs::InternalServer());
    try {
      // Caught here because an exception leaving the thread's function would end the whole
      // process; this way one bad item costs only itself.
      done = service_->Create(ctx, project, root_user_, data);
    } catch (const std::exception& e) {
      done = Fail(Errorf(e.what()));
    }
    if (!done) {
      log::WithContext(ctx).Error("存储项目 {} 表 {} 记录 {} 的设备类型配置失败 {}", project,
                                  m["tableId"].get<std::string>(), m["tableDataID"].get<std::string>(),
                                  done.error().Text());
    }
  }
}

}  // namespace core::record
