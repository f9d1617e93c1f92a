/*
 * Decides which table-event flows a written or deleted record starts, and shapes the record into
 * the data they receive. TriggerExtModifyFlow maps the caller's event name to a flow event, keeps
 * the flows of that event and table, and runs them in turn on the same record, restoring the
 * caller's values before each. GetExtModifyData tests one flow's conditions and fills the record
 * in; a skip or an error ends that flow only. Deletion takes two calls: the first, with
 * _deleteTrigger in the record, marks the filtered flows that match, and the second starts those
 * whose marker it finds.
 */
#include "flow/record_trigger.h"

#include <fmt/format.h>

#include "cache/caches.h"
#include "cache/flow.h"
#include "cache/user.h"
#include "entity/codec.h"
#include "flow/flow_start.h"
#include "flow/template_convert.h"
#include "frame/log/log.h"
#include "tabledata/value_treatment.h"
#include "util/json_text.h"
#include "util/time_util.h"

namespace core::flow {

namespace {

constexpr std::string_view kEventAdd = "新增记录时";
constexpr std::string_view kEventUpdate = "更新记录时";
constexpr std::string_view kEventAddOrUpdate = "添加或更新记录时";
constexpr std::string_view kEventDelete = "删除记录时";
constexpr const char* kDeleteTrigger = "_deleteTrigger";

bool Has(const Json& doc, const std::string& key) { return doc.is_object() && doc.contains(key); }

const Json* Find(const Json& doc, const std::string& key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

// The search resumes behind the inserted text, so a replacement is not scanned again: "@#$eq"
// becomes "$eq" and the loop moves on. `from` must not be empty, since an empty text is found at
// every position.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The id of a relation value for the watched-field test: a text, or the "id" of a document.
bool SameRelation(const Json& old_v, const Json& new_v) {
  auto id_of = [](const Json& v) -> const Json* {
    if (v.is_object()) return Find(v, "id");
    return nullptr;
  };
  // The two sides may differ in form: the old text "u1" and the new document {"id": "u1"} are the
  // same relation, while a document without an id differs from any text.
  if (old_v.is_string()) {
    if (new_v.is_string()) return old_v == new_v;
    if (new_v.is_object()) {
      const Json* id = id_of(new_v);
      return id != nullptr && *id == old_v;
    }
    return true;  // other pairings count as unchanged
  }
  if (old_v.is_object()) {
    const Json* old_id = id_of(old_v);
    if (new_v.is_string()) return old_id != nullptr && *old_id == new_v;
    if (new_v.is_object()) {
      const Json* new_id = id_of(new_v);
      // With an id missing, the pointers are compared: two documents without ids count as equal,
      // one with and one without as changed.
      if (old_id == nullptr || new_id == nullptr) return old_id == new_id;
      return *old_id == *new_id;
    }
    return true;
  }
  // Lists are compared by the ids of their documents in order, so a changed name inside an element
  // does not count, but a reordered list does.
  if (old_v.is_array() && new_v.is_array()) {
    auto ids = [](const Json& list) {
      Json out = Json::array();
      for (const Json& e : list) {
        if (!e.is_object()) continue;
        const Json* id = Find(e, "id");
        out.push_back(Json{{"id", id != nullptr ? *id : Json()}});
      }
      return out;
    };
    return ids(old_v) == ids(new_v);
  }
  return true;
}

// The record-selection test of "记录选择" / "设备选择" flows.
ExtModifySkip SelectedRecord(const entity::ExtFlowSettings& s, const Json& record) {
  const Json* id = Find(record, "id");
  if (id == nullptr || !id->is_string()) return ExtModifySkip::kNotID;
  // A flow without a selection list matches no record and ends in kNotRecord.
  if (s.select_record) {
    for (const auto& r : *s.select_record)
      if (r.id == id->get_ref<const std::string&>()) return ExtModifySkip::kNone;
  }
  return ExtModifySkip::kNotRecord;
}

bool SelectsRecords(const std::string& t) { return t == "记录选择" || t == "设备选择"; }
bool SelectsByFilter(const std::string& t) { return t == "范围定义" || t == "触发条件"; }

// A date or time text rewritten in its field's format; nullopt keeps the value.
std::optional<std::string> RewriteTime(const ExcelColNameTypeExt& col, const std::string& text) {
  // The layout is worked out from the text itself, so the stored value need not be in the field's
  // format yet. A text that does not parse is left alone by the caller.
  auto t = util::ConvertStringToTime(util::FormatTimeFormat(text), text, util::Zone::Local());
  if (!t) return std::nullopt;
  if (col.format == "date") return t->Format("YYYY-MM-DD");
  if (col.format == "time") return t->Format("hh:mm:ss");
  if (col.format == "datetime") return t->Text();
  if (col.format == "custom") return t->Format(tabledata::ReferenceLayoutPattern(col.layout));
  return std::nullopt;
}

// What one relation value contributes to the record. `user` is set only for relations to the user
// table, and nothing here may be used unless `picked` is true.
struct RelationPick {
  bool picked = false;
  Json display;
  Json id;
  std::optional<Json> user;
};

// relate_field wins over relate_to. With relate_field "name", the element {"id": "d1", "name":
// "Pump"} gives the display "Pump" and the id "d1". A missing id becomes null instead of being
// dropped, so that the id list stays aligned with the display list.
RelationPick PickRelation(const ExcelColNameTypeExt& col, const Json& element) {
  RelationPick p;
  if (!element.is_object()) return p;
  const Json* id = Find(element, "id");
  if (!col.relate_field.empty() && Has(element, col.relate_field)) {
    p.picked = true;
    p.display = element.at(col.relate_field);
    p.id = id != nullptr ? *id : Json();
    return p;
  }
  if (!col.relate_to.empty() && Has(element, col.relate_name)) {
    p.picked = true;
    p.display = element.at(col.relate_name);
    p.id = id != nullptr ? *id : Json();
    if (col.relate_to == "user" && id != nullptr && id->is_string()) {
      const Json* name = Find(element, "name");
      p.user = UserReference(*id, name != nullptr ? *name : Json());
    }
  }
  return p;
}

// Display values of relations, option titles of selections and the users of "creator" and "modifyUser".
void DecorateFields(const Ctx& ctx, const TriggerEnv& env, const std::string& project_id, const std::string& flow_id,
                    const ColsNameMap& cols, Json& record, Json& ext_users) {
  // The keys are collected first because the loop below adds entries such as "ownerId" to the
  // record, which must not be walked in turn.
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it)
    if (!it.value().is_null()) keys.push_back(it.key());
  for (const std::string& key : keys) {
    Json& value = record[key];
    if (auto col_it = cols.find(key); col_it != cols.end()) {
      const ExcelColNameTypeExt& col = col_it->second;
      if (value.is_array()) {
        Json display = Json::array(), ids = Json::array(), users = Json::array();
        for (const Json& element : value) {
          RelationPick p = PickRelation(col, element);
          if (!p.picked) continue;
          display.push_back(std::move(p.display));
          ids.push_back(std::move(p.id));
          if (p.user) users.push_back(std::move(*p.user));
        }
        // Each list replaces or adds something only when an element was picked; an array of plain
        // values stays as it is. A user relation "owner" holding [{"id": "u1", "name": "Ann"}] and
        // displayed by "name" through relate_to ends as owner ["Ann"] and ownerId ["u1"], with the
        // reference under "owner" in ext_users.
        if (!ids.empty()) record[key + "Id"] = std::move(ids);
        if (!users.empty()) ext_users[key] = std::move(users);
        if (!display.empty()) record[key] = std::move(display);
      } else if (value.is_object()) {
        RelationPick p = PickRelation(col, value);
        if (p.picked) {
          record[key + "Id"] = std::move(p.id);
          if (p.user) ext_users[key] = std::move(*p.user);
          record[key] = std::move(p.display);
        }
      } else if (col.field_type == "select" && value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        // enum1 and enum_title1 are parallel: with values "1", "2" and titles "Open", "Closed",
        // the text "2" becomes "Closed". A value without a title at its index is kept.
        for (size_t i = 0; i < col.enum1.size(); ++i) {
          if (col.enum1[i] != text) continue;
          if (i < col.enum_title1.size()) record[key] = col.enum_title1[i];
          // Leaving at once matters: `text` refers into the value that the line above has just
          // overwritten.
          break;
        }
      }
    }
    if (key != "creator" && key != "modifyUser") continue;
    // Looked up again because the column step may have replaced the value.
    Json& v = record[key];
    if (v.is_string()) {
      const std::string uid = v.get<std::string>();
      auto user = cache::user::Get(ctx, *env.caches, *env.redis, *env.data, project_id, uid);
      if (!user) {
        log::WithContext(ctx).Error("流程 {} 处理用户字段时获取用户 {} 缓存失败,{}", flow_id, uid, user.error().Text());
        // A user that cannot be loaded costs only the name and the reference; the flow still goes
        // on.
        continue;
      }
      record[key + "Name"] = (*user)->name;
      ext_users[key] = UserReference(uid, (*user)->name);
    } else if (v.is_object()) {
      const Json* id = Find(v, "id");
      const Json* name = Find(v, "name");
      ext_users[key] = UserReference(id != nullptr ? *id : Json(), name != nullptr ? *name : Json());
      v.erase("pageSetting");
    }
  }
}

// Ids are compared as JSON values, so the number 1 does not match the text "1". A result that is
// no list contains no record.
bool ListedRecord(const Json& list, const Json& id) {
  if (!list.is_array()) return false;
  for (const Json& doc : list) {
    const Json* other = Find(doc, "id");
    if (other != nullptr && *other == id) return true;
  }
  return false;
}

}  // namespace

// Each of these functions returns one function-local static, so the reference stays valid and the
// error is built once, on first use.
const Error& ErrExtModifyNotID() {
  static const Error e = Errorf("数据中无id");
  return e;
}
const Error& ErrExtModifyNotRecord() {
  static const Error e = Errorf("未找到匹配记录");
  return e;
}
const Error& ErrExtModifyNotUpdateField() {
  static const Error e = Errorf("无更新记录字段");
  return e;
}
const Error& ErrExtModifyDeleteTrigger() {
  static const Error e = Errorf("删除记录包含_deleteTrigger");
  return e;
}
const Error& ErrExtModifyNotRun() {
  static const Error e = Errorf("未匹配不执行");
  return e;
}

// kNone shares the fallback with kNotRun; TriggerExtModifyFlow asks only after ruling kNone out.
const Error& SkipError(ExtModifySkip skip) {
  switch (skip) {
    case ExtModifySkip::kNotID: return ErrExtModifyNotID();
    case ExtModifySkip::kNotRecord: return ErrExtModifyNotRecord();
    case ExtModifySkip::kNotUpdateField: return ErrExtModifyNotUpdateField();
    case ExtModifySkip::kDeleteTrigger: return ErrExtModifyDeleteTrigger();
    case ExtModifySkip::kNotRun:
    case ExtModifySkip::kNone: break;
  }
  return ErrExtModifyNotRun();
}

// The table and worksheet spellings of a caller's event share one flow event, so "表记录增加" and
// "工作表记录增加" start the same flows.
std::string_view FlowEventOf(std::string_view t) {
  if (t == "表记录增加" || t == "工作表记录增加") return kEventAdd;
  if (t == "表记录删除" || t == "工作表记录删除") return kEventDelete;
  if (t == "表记录修改" || t == "工作表记录修改") return kEventUpdate;
  if (t == "新增或更新记录时") return kEventAddOrUpdate;
  return "";
}

// Together with FlowEventOf this folds the worksheet spelling into the table one: "工作表记录增加"
// becomes "新增记录时" and then "表记录增加". The add-or-update event has no entry, so its caller name
// stays.
std::string_view CanonicalEventName(std::string_view e) {
  if (e == kEventAdd) return "表记录增加";
  if (e == kEventDelete) return "表记录删除";
  if (e == kEventUpdate) return "表记录修改";
  return "";
}

Json UserReference(const Json& id, const Json& name) {
  return Json{{"#$user", Json{{"id", id}, {"_tableName", "user"}, {"name", name}}}};
}

// No watched fields means that every update counts. A key missing from the record was not written
// and is passed over, while a key whose old value is missing or null counts as changed whatever
// the new value is. Relation columns compare by id, the others by whole value: state 1 to 2 is a
// change.
bool WatchedFieldChanged(const std::vector<std::string>& fields, const Json& record, const Json& old,
                         const ColsNameMap& cols) {
  if (fields.empty()) return true;
  for (const std::string& key : fields) {
    const Json* now = Find(record, key);
    if (now == nullptr) continue;
    const Json* before = Find(old, key);
    if (before == nullptr || before->is_null()) return true;
    auto col = cols.find(key);
    const bool relation = col != cols.end() && (!col->second.relate_field.empty() || !col->second.relate_to.empty());
    if (relation ? !SameRelation(*before, *now) : *before != *now) return true;
  }
  return false;
}

// Works in stages: convert the query, test event and selection, rewrite times, add display values,
// test the filter, then complete the record. `record` may already be altered when a skip or an
// error is returned, so the caller has to restore it before the next flow. `settings` is taken by
// value because its query is replaced.
Result<ExtModifyData> GetExtModifyData(const Ctx& ctx, const TriggerEnv& env, const std::string& project_id,
                                       const std::string& user_id, const std::string& operate_type,
                                       const std::string& flow_id, entity::ExtFlowSettings settings,
                                       const std::string& variables, Json& record, const Json& old) {
  auto cols = GetTableSchemaColsNameMap(ctx, *env.caches, *env.redis, *env.data, project_id, settings.table.id);
  if (!cols) return Fail(WrapText("解析表字段失败,", cols.error()));

  // "@#$" stands for "$" where the flow editor could not store an operator key.
  const std::string query_text =
      ReplaceAll(util::JsonEncode(settings.query.is_null() ? Json::object() : settings.query), "@#$", "$");
  auto query = util::ParseJson(query_text);
  if (!query) return Fail(WrapText("解序列化过滤参数失败,", query.error()));
  EvalContext ev(*env.clock, env.caches, env.redis, env.data, env.runner);
  auto converted = ConvertVariable(ctx, ev, variables, *query);
  if (!converted) return Fail(WrapText("替换模板变量失败,", converted.error()));
  if (!converted->is_object()) return Fail(Errorf("替换后的模板变量类型不是对象"));
  settings.query = std::move(*converted);

  // Anything but a filled object counts as no old values, which makes every watched field in the
  // record look changed.
  const Json old_values = old.is_object() && !old.empty() ? old : Json::object();
  const std::string& event = settings.event_type;
  const util::Time now = util::Now(*env.clock);
  ExtModifyData out;
  // kNone here does not yet mean a match for filter flows: the filter is only prepared, and the
  // query further down decides.
  auto by_selection = [&]() {
    if (SelectsRecords(settings.select_type)) return SelectedRecord(settings, record);
    if (SelectsByFilter(settings.select_type)) FormatTableDataFilter(ctx, settings.query, *cols, flow_id, now);
    return ExtModifySkip::kNone;
  };
  // An added record is not checked against the selection list, only against the filter.
  if (event == kEventAdd) {
    FormatTableDataFilter(ctx, settings.query, *cols, flow_id, now);
  } else if (event == kEventUpdate || event == kEventAddOrUpdate) {
    // An "add" has no earlier state to compare with, so under the update events it skips the
    // watched-field test and goes straight to the filter.
    if (operate_type != "add" && !WatchedFieldChanged(settings.field.value_or(std::vector<std::string>{}), record,
                                                      old_values, *cols)) {
      out.skip = ExtModifySkip::kNotUpdateField;
      return out;
    }
    if (operate_type == "add") {
      FormatTableDataFilter(ctx, settings.query, *cols, flow_id, now);
    } else if (auto skip = by_selection(); skip != ExtModifySkip::kNone) {
      out.skip = skip;
      return out;
    }
  } else if (event == kEventDelete) {
    if (auto skip = by_selection(); skip != ExtModifySkip::kNone) {
      out.skip = skip;
      return out;
    }
  }

  // Runs before DecorateFields so that the display texts put in there are not parsed as times.
  // Only values are assigned, which keeps the iterator valid.
  for (auto it = record.begin(); it != record.end(); ++it) {
    if (!it.value().is_string()) continue;
    auto col = cols->find(it.key());
    if (col == cols->end() || col->second.format.empty()) continue;
    if (auto text = RewriteTime(col->second, it.value().get<std::string>())) it.value() = std::move(*text);
  }

  Json ext_users = Json::object();
  DecorateFields(ctx, env, project_id, flow_id, *cols, record, ext_users);

  // The flow id is part of the key, so each flow finds its own answer in the second deletion call:
  // flow "f1" uses "_isValid|f1".
  const std::string marker = "_isValid|" + flow_id;
  const bool delete_pass = event == kEventDelete && Has(record, kDeleteTrigger);
  const Json* filter = Find(settings.query, "filter");
  // Without a filter there is nothing to query, and the flow applies to the record as tested so
  // far.
  if (filter != nullptr && filter->is_object() && !filter->empty()) {
    auto found = env.data->QueryData(ctx, project_id, settings.table.id, settings.query);
    if (!found) return Fail(WrapText("查询表记录失败,", found.error()));
    const Json* id = Find(record, "id");
    if (id == nullptr) return Fail(Errorf("表记录ID字段不存在"));
    bool matched = false;
    if (delete_pass) {
      // `matched` stays false in the first deletion call even when the marker is set, so a
      // filtered flow leaves with kNotRun and is not started yet.
      if (ListedRecord(*found, *id)) record[marker] = true;
    } else if (event == kEventDelete) {
      // The second deletion call goes by the marker, not by the query result, which need no longer
      // list the record.
      matched = Has(record, marker);
    } else if (event == kEventAdd || event == kEventUpdate || event == kEventAddOrUpdate) {
      matched = ListedRecord(*found, *id);
    }
    if (!matched) {
      out.skip = ExtModifySkip::kNotRun;
      return out;
    }
  }
  // Reached in the first deletion call by flows without a filter; they need no marker and start on
  // the second call.
  if (delete_pass) {
    out.skip = ExtModifySkip::kDeleteTrigger;
    return out;
  }

  // Old values fill only the gaps: record {"a": 2} with old {"a": 1, "b": 3} gives a 2 and b 3.
  // The nulls for the remaining columns must come second, or they would occupy the keys and shut
  // the old values out.
  for (const auto& [k, v] : old_values.items())
    if (!record.contains(k)) record[k] = v;
  for (const auto& [k, col] : *cols)
    if (!record.contains(k)) record[k] = nullptr;
  // Keeps the marker out of the data the flow is started with.
  record.erase(marker);
  record["flowTriggerUser"] = user_id;
  record["extUserMap"] = std::move(ext_users);

  auto user = cache::user::Get(ctx, *env.caches, *env.redis, *env.data, project_id, user_id);
  // Unlike the lookups in DecorateFields, a missing triggering user fails this flow.
  if (!user) return Fail(WrapText("处理用户字段时获取用户缓存失败,", user.error()));
  record["flowTriggerUserMap"] = UserReference(user_id, (*user)->name);
  if (const Json* table = Find(record, "_table")) {
    const Json* title = Find(record, "_title");
    record["#$table"] = Json{{"id", *table}, {"_tableName", "table"}, {"title", title != nullptr ? *title : Json()}};
  }
  out.settings = std::move(settings);
  return out;
}

// Returns an error only for what concerns all flows: a missing client, an unreadable flow list or
// snapshot. A failure in a single flow is logged and the next one runs, so Ok does not mean that a
// flow was started. A record without a text "extFlowType" asks for no trigger.
Status TriggerExtModifyFlow(const Ctx& ctx, const TriggerEnv& env, const std::string& project_id,
                            const std::string& table_id, const std::string& trigger_type, Json& record,
                            const Json& old, const std::string& operate_type, const std::string& user_id) {
  const Json* ext = Find(record, "extFlowType");
  if (ext == nullptr || !ext->is_string()) return Ok();
  if (env.caches == nullptr || env.redis == nullptr || env.data == nullptr || env.unique == nullptr) {
    return Fail(Errorf("流程触发未配置缓存或数据客户端"));
  }
  const std::string event(FlowEventOf(ext->get_ref<const std::string&>()));
  if (auto canonical = CanonicalEventName(event); !canonical.empty()) record["extFlowType"] = std::string(canonical);

  auto flows = cache::flow::GetByType(*env.caches, *env.data, project_id, "表事件");
  if (!flows) return Fail(Errorf("获取表流程失败:" + flows.error().Text()));
  // `flow` points into the list held by `flows`, which therefore has to outlive `kept`.
  struct Kept {
    const entity::FlowSchema* flow;
    entity::FlowSchemaStruct typed;
  };
  auto lg = log::WithContext(ctx);
  std::vector<Kept> kept;
  for (const entity::FlowSchema& flow : **flows) {
    auto typed = entity::FlowSchemaStruct::From(flow);
    // A flow stored in a form this trigger cannot read (a table-event flow whose "table" is a list, say) is not
    // one of its flows: it is logged and the others still run.
    if (!typed) {
      lg.Error("表流程复制失败,跳过流程 {}:{}", flow.id, typed.error().Text());
      continue;
    }
    const entity::ExtFlowSettings s = typed->settings.value_or(entity::ExtFlowSettings{});
    // Events must be equal: a flow on "添加或更新记录时" is not started by a plain update, only by the
    // caller name "新增或更新记录时".
    if (s.event_type == event && s.table.id == table_id) kept.push_back({&flow, std::move(*typed)});
  }

  const std::string variables = util::JsonEncode(Json{{"#project", project_id}});
  // Taken after "extFlowType" was rewritten, so every flow sees the canonical name.
  const std::string snapshot = util::JsonEncode(record);
  lg.Debug("表 {} 开始遍历流程列表: {}", table_id, kept.size());
  for (Kept& k : kept) {
    const entity::FlowSchema& flow = *k.flow;
    if (auto st = CheckFlow(ctx, *env.data, project_id, flow, *env.clock); !st) {
      lg.Error("{}", st.error().Text());
      continue;
    }
    lg.Debug("流程 {} 名称 {} 开始分析", flow.id, flow.name);
    // Every flow starts from the record as the caller gave it; markers added by earlier flows stay.
    auto restored = util::ParseJson(snapshot, 1024);
    if (!restored) return Fail(restored.error());
    // Assigned key by key instead of replacing the record, because replacing it would drop the
    // markers that earlier flows added in the first deletion call.
    for (auto& [key, value] : restored->items()) record[key] = std::move(value);

    auto data = GetExtModifyData(ctx, env, project_id, user_id, operate_type, flow.id,
                                 k.typed.settings.value_or(entity::ExtFlowSettings{}), variables, record, old);
    if (!data) {
      lg.Error("流程 {} {}", flow.id, data.error().Text());
      continue;
    }
    if (data->skip != ExtModifySkip::kNone) {
      lg.Debug("流程 {} {}", flow.id, SkipError(data->skip).Text());
      continue;
    }
    // Carries only the fields set here, with the settings holding the converted query in place of
    // the stored one.
    entity::FlowSchema start;
    start.id = flow.id;
    start.settings = entity::ToJson(data->settings);
    start.not_save_log = flow.not_save_log;
    start.publish_flow = flow.publish_flow;
    if (auto st = StartFlow(ctx, env.api, *env.unique, project_id, user_id, start, trigger_type, kElementRecord,
                            record);
        !st) {
      lg.Error("流程 {} 推进到下一阶段失败,{}", flow.id, st.error().Text());
      continue;
    }
    lg.Debug("流程 {} 推进到下一阶段成功", flow.id);
  }
  return Ok();
}

}  // namespace core::flow
