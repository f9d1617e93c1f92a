/*
 * Turns a subscription text into a filter object, and each published message into the frame that
 * subscriber gets, or into nothing. For the filtering kinds, Build parses the query and keeps the
 * keys, levels or types it asks for, and Pass tests one message against them. Both sides make
 * their keys with the same helpers, so a change to the key format has to reach both. Where
 * permissions apply they are resolved in Build alone; Pass sees just the kept result, so a later
 * change of rights does not reach an object already built.
 */
#include "realtime/kinds.h"

#include <cmath>

#include <fmt/format.h>

#include "frame/log/log.h"
#include "realtime/typed_reader.h"
#include "tabledata/permission_service.h"
#include "util/json_bounded.h"
#include "util/json_text.h"
#include "util/series_util.h"
#include "util/value_util.h"

namespace core::realtime {
namespace {

constexpr const char* kDecodeFailed = "websocket请求参数解序列化失败:{}";
constexpr const char* kSomeNotPermitted = "请求参数中部分资产没有查看权限:{}";

using Fields = TypedReader;

FrameError DecodeError(const std::string& cause) { return FrameError{"query", fmt::format(kDecodeFailed, cause)}; }

// The subscription text as a document; the text null is the empty query.
Built<Json> ParseQuery(const std::string& text, int depth) {
  auto doc = util::ParseOutsideJson(text, depth);
  if (!doc) return std::unexpected(DecodeError(doc.error().Text()));
  return std::move(*doc);
}

// A query that is a list of items: null is the empty list.
Built<Json> ParseList(const std::string& text, int depth, const char* record) {
  auto doc = ParseQuery(text, depth);
  if (!doc) return doc;
  if (doc->is_null()) return Json::array();
  if (!doc->is_array()) {
    // The expected type is worded as a list of the record, for instance "[]DataQueryWebsocket".
    return std::unexpected(DecodeError(TypedReader::NotA(*doc, fmt::format("[]{}", record)).Text()));
  }
  for (const auto& item : *doc) {
    // The items are checked before one is used, so a third item of the wrong type refuses the
    // whole query. A null item passes.
    if (auto st = TypedReader(item, record).ObjectOrNull(); !st) return std::unexpected(DecodeError(st.error().Text()));
  }
  return doc;
}

// A null text comes back as null, not as {}; callers read the result through TypedReader only.
Built<Json> ParseObject(const std::string& text, int depth, const char* record) {
  auto doc = ParseQuery(text, depth);
  if (!doc) return doc;
  if (auto st = TypedReader(*doc, record).ObjectOrNull(); !st) return std::unexpected(DecodeError(st.error().Text()));
  return doc;
}

// The refusal of an item: the session's error frame (the session logs it).
FrameError Refuse(std::string item, std::string message) { return FrameError{std::move(item), std::move(message)}; }

// Only the string "" counts. Null, which also stands for a missing id, and numbers are not empty
// text, so they pass the checks that refuse "".
bool IsEmptyText(const Json& v) { return v.is_string() && v.get_ref<const std::string&>().empty(); }

// Table "t1" and id "r7" give "t1|r7"; the reserve of 2 + 1 + 2 characters makes one allocation
// enough.
std::string RecordKeyText(const std::string& table, std::string_view id) {
  std::string key;
  key.reserve(table.size() + 1 + id.size());
  key += table;
  key += '|';
  key += id;
  return key;
}

// The permitted keys of one permission entry: its table key with `all`, else the record key of each listed id.
void EntryKeys(const tabledata::FilterTableAndData& p, std::unordered_set<std::string>& keys) {
  // A whole-table grant wins over the list: the one table key covers its records, so the listed
  // ids are not read.
  if (p.all) {
    keys.insert(TableKey(p.table_id));
    return;
  }
  // An entry without a proper list grants nothing.
  if (!p.data.is_array()) return;
  for (const auto& id : p.data) keys.insert(RecordKey(p.table_id, id));
}

// Compares JSON values, type included: the number 7 does not match the text "7".
bool ListsId(const tabledata::FilterTableAndData& p, const Json& id) {
  if (!p.data.is_array()) return false;
  for (const auto& e : p.data) {
    if (e == id) return true;
  }
  return false;
}

// For the log: "a" and "b" become "[a b]".
std::string Joined(const std::vector<std::string>& list) { return fmt::format("[{}]", fmt::join(list, " ")); }

// Null means a missing key or a value that is not text. The pointer refers into `v` and is good
// only while `v` lives unchanged.
const std::string* TextAt(const Json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

// Table keys and record keys share one set: "t1" stands for the whole table, "t1|r7" for one of
// its records.
std::string TableKey(const std::string& table) { return table; }

// A missing or null `fixed` gives the three-digit default. A `fixed` that cannot be read as a
// number, or a digit count the formatter refuses, gives nullopt, and the callers then leave the
// value out.
std::optional<double> RoundToFixed(const Json* tag, double number, const std::string& record,
                                   const std::string& tag_id) {
  const Json* fixed = nullptr;
  if (tag != nullptr && tag->is_object()) {
    auto it = tag->find("fixed");
    if (it != tag->end() && !it->is_null()) fixed = &*it;
  }
  if (fixed == nullptr) return util::series::FormatFloatThreeDigit(number);
  auto digits = util::GetFloatNumber(*fixed);
  if (!digits) {
    log::Warn("设备({})的数据点({})转换小数字位为数字失败:{}", record, tag_id, digits.error().Text());
    return std::nullopt;
  }
  const double cut = std::trunc(*digits);
  // A fraction is cut, so 2.9 digits become 2. The clamp keeps the cast defined, since a double
  // beyond the range of int64_t must not be converted; infinity and NaN become -1.
  const int64_t n = std::isfinite(cut) ? static_cast<int64_t>(std::clamp(cut, -1e6, 1e6)) : -1;
  auto rounded = util::series::FormatFloatDigits(number, n);
  if (!rounded) {
    log::Warn("资产({})的数据点({})小数位数保留失败:{}", record, tag_id, rounded.error().Text());
    return std::nullopt;
  }
  return *rounded;
}

// The id is turned into text first because messages carry their record id as text.
std::string RecordKey(const std::string& table, const Json& id) {
  return RecordKeyText(table, util::InterfaceTypeToString(id));
}

// Items for the same record gather in one entry: tags "temp" and "hum" for table "t1", id "r7"
// leave a single key "t1|r7" with both tags.
void MergeDataQueryTagMap(const std::string& table, const Json& id, const std::string& tag, DataQueryMap& map) {
  if (table.empty() || id.is_null()) return;
  // try_emplace leaves an existing entry as it is, so tags and AllTag set by earlier items
  // survive.
  auto [it, added] = map.try_emplace(RecordKey(table, id));
  (void)added;
  it->second.Tags.insert(tag);
}

// ---- data ----

Built<DataKind> DataKind::Build(const std::string& text, const KindInputs& in, Ctx ctx, TagLookup tags) {
  auto items = ParseList(text, in.max_json_depth, "DataQueryWebsocket");
  if (!items) return std::unexpected(items.error());
  DataKind k;
  k.project_ = in.project;
  k.request_id_ = in.request_id;
  k.ctx_ = std::move(ctx);
  k.tags_ = std::move(tags);
  k.clock_ = RequireClock(in.clock, "realtime::DataKind");
  // An item without permission is only dropped and logged after the loop, while a malformed one
  // ends the build with an error.
  std::vector<std::string> refused;
  for (const auto& item : *items) {
    Fields f(item, "DataQueryWebsocket");
    std::string table;
    std::string tag;
    bool all_tag = false;
    // Read untyped, since the id is compared as a JSON value against the permission lists below.
    Json id = f.Any("id");
    // The three reads run in order before a status is tested; the first failure in the list is the
    // one reported.
    for (auto st : {f.Text("tableId", table), f.Text("tagId", tag), f.Bool("allTag", all_tag)}) {
      if (!st) return std::unexpected(DecodeError(st.error().Text()));
    }
    // Full rights do not relax this check, they only change its wording.
    if (IsEmptyText(id)) {
      return std::unexpected(
          Refuse("id", in.full_rights ? "请求的请求参数query中id字段为空" : "请求的请求参数query中id字段不存在或为空"));
    }
    if (table.empty()) return std::unexpected(Refuse("table", "请求的请求参数query中表ID字段为空"));
    // An empty tag is accepted only together with allTag.
    if (tag.empty() && !all_tag) {
      return std::unexpected(Refuse("id", "请求的请求参数query中allTag为false的情况下tagId字段不存在或为空"));
    }
    if (!in.full_rights) {
      // A grant of the whole table covers its records, as it does for the log, record-change and warning kinds.
      bool permitted = false;
      // With an entry for "t1" listing ["r7"], id "r7" is permitted and "r8" is refused; with
      // `all` set both pass.
      for (const auto& p : in.permissions) {
        if (p.table_id == table && (p.all || ListsId(p, id))) {
          permitted = true;
          break;
        }
      }
      if (!permitted) {
        refused.push_back(fmt::format("{{{} {} {} {}}}", table, tag, util::InterfaceTypeToString(id), all_tag));
        continue;
      }
    }
    if (all_tag) {
      // AllTag goes on the same entry that gathers single tags, so a record asked for both ways
      // yields every tag. A null id is skipped, because operator[] would create an entry for it.
      if (!id.is_null()) k.records_[RecordKey(table, id)].AllTag = true;
    } else {
      MergeDataQueryTagMap(table, id, tag, k.records_);
    }
  }
  if (!refused.empty()) log::Warn(kSomeNotPermitted, Joined(refused));
  return k;
}

std::optional<std::string> DataKind::Pass(const DataMessageWebsocket& v) const {
  if (v.id.empty()) {
    log::Warn("ID为({})收到的消息uid字段不存在或类型错误", request_id_);
    return std::nullopt;
  }
  // The lookup comes before the fields are inspected, so a message for a record nobody here asked
  // for ends without a warning.
  auto entry = records_.find(RecordKeyText(v.tableId, v.id));
  if (entry == records_.end()) return std::nullopt;
  const DataQueryMapWebsocketMap& sub = entry->second;
  if (!sub.AllTag && sub.Tags.empty()) return std::nullopt;
  if (!v.fields.is_object() || v.fields.empty()) {
    log::Warn("收到的消息fields字段不存在或类型错误");
    return std::nullopt;
  }
  // Decides whether the shared frame fits. With tags {a, b}, a message holding only a uses it; one
  // holding a and c gets a frame of its own, with a alone.
  bool every_field = sub.AllTag;
  if (!every_field) {
    every_field = true;
    for (const auto& [key, value] : v.fields.items()) {
      if (!sub.Tags.contains(key)) {
        every_field = false;
        break;
      }
    }
  }
  // Every subscriber of the project that takes every field of the message sends the same bytes: made once.
  if (every_field) return v.every_field_frame.Get([&] { return Frame(v, nullptr); });
  // This frame depends on the session's own tags, so it is not kept in the message.
  return Frame(v, &sub.Tags);
}

// A null `tags` takes every field. A number whose definition cannot be fetched goes out unrounded,
// while one whose rounding fails is left out.
std::optional<std::string> DataKind::Frame(const DataMessageWebsocket& v,
                                           const std::unordered_set<std::string>* tags) const {
  DataMessageWebsocket out;
  out.fields = Json::object();
  const Json record_id(v.tableDataId);
  for (const auto& [key, value] : v.fields.items()) {
    if (tags && !tags->contains(key)) continue;
    // This library does not count JSON booleans as numbers; without this branch they would go out
    // as true and false instead of 1 and 0.
    if (value.is_boolean()) {
      out.fields[key] = value.get<bool>() ? 1 : 0;
      continue;
    }
    if (!value.is_number()) {
      out.fields[key] = value;
      continue;
    }
    auto tag = tags_ ? tags_(ctx_, project_, v.tableId, record_id, key)
                     : Result<std::shared_ptr<const Json>>(Fail(Errorf("数据点缓存不可用")));
    if (!tag) {
      log::Warn("获取设备({})的数据点({})缓存失败:{}", v.tableDataId, key, tag.error().Text());
      out.fields[key] = value;
      continue;
    }
    auto rounded = RoundToFixed(tag->get(), value.get<double>(), v.tableDataId, key);
    if (rounded) out.fields[key] = *rounded;
  }
  // Filtering and rounding may leave nothing, and then no frame is sent at all.
  if (out.fields.empty()) return std::nullopt;
  out.tableId = v.tableId;
  out.tableDataId = v.tableDataId;
  out.id = v.id;
  out.onlineType = v.onlineType;
  out.time = v.time;
  // A message without a time gets the clock's, in milliseconds. In the shared frame that is the
  // moment it was first built.
  if (out.time == 0) {
    out.time = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now().time_since_epoch()).count();
  }
  return SuccessFrame(200, out);
}

// ---- logs ----

Built<LogsKind> LogsKind::Build(const std::string& text, const KindInputs& in) {
  auto q = ParseObject(text, in.max_json_depth, "LogQueryWebsocket");
  if (!q) return std::unexpected(q.error());
  Fields f(*q, "LogQueryWebsocket");
  std::string table;
  std::vector<std::string> levels;
  for (auto st : {f.Text("tableId", table), f.Texts("level", levels)}) {
    if (!st) return std::unexpected(DecodeError(st.error().Text()));
  }
  const Json id = f.Any("id");
  // At least one level is required here, whereas the warning kind takes an empty list as "any
  // level".
  if (levels.empty()) return std::unexpected(Refuse("level", "请求参数query中level字段不存在或格式错误"));
  if (IsEmptyText(id)) {
    log::Warn("请求参数query中uid字段不存在或格式错误");
    return std::unexpected(FrameError{"id", "请求参数query中id字段不存在或格式错误"});
  }
  LogsKind k;
  k.request_id_ = in.request_id;
  k.levels_.insert(levels.begin(), levels.end());
  const std::string id_text = util::InterfaceTypeToString(id);
  if (in.full_rights) {
    // With full rights the key is set without consulting the permissions.
    k.key_ = RecordKeyText(table, id_text);
    return k;
  }
  for (const auto& p : in.permissions) {
    if (p.table_id != table) continue;
    bool granted = p.all;
    if (!granted && p.data.is_array()) {
      for (const auto& e : p.data) {
        // Compared with the id's text form, and only text entries of the list count.
        if (e.is_string() && e.get_ref<const std::string&>() == id_text) granted = true;
      }
    }
    if (granted) {
      k.key_ = RecordKeyText(table, id_text);
      break;
    }
  }
  // The build still succeeds without permission; the empty key makes Pass drop each message.
  if (k.key_.empty() && !id_text.empty()) log::Warn("请求参数中资产没有日志查看权限:{}", id_text);
  return k;
}

std::optional<std::string> LogsKind::Pass(const DriverLog& v) const {
  if (v.id.empty()) {
    log::Warn("ID为({})收到的消息uid字段不存在或类型错误", request_id_);
    return std::nullopt;
  }
  if (key_.empty()) return std::nullopt;
  // A query without a record id subscribes every record of its table.
  const bool whole_table =
      key_.size() == v.tableId.size() + 1 && key_.compare(0, v.tableId.size(), v.tableId) == 0 && key_.back() == '|';
  // Key "t1|" has length 2 + 1, starts with "t1" and ends in "|", so it takes every record of t1.
  // Key "t1|r7" must equal the message's key exactly.
  if (!whole_table && key_ != RecordKeyText(v.tableId, v.id)) return std::nullopt;
  if (v.level.empty()) {
    log::Warn("ID为({})收到的消息level字段不存在或类型错误", request_id_);
    return std::nullopt;
  }
  if (!levels_.contains(v.level)) return std::nullopt;
  return SuccessFrame(200, v);
}

// ---- warning ----

Built<WarningKind> WarningKind::Build(const std::string& text, const KindInputs& in) {
  auto q = ParseObject(text, in.max_json_depth, "WarnQueryWebsocket");
  if (!q) return std::unexpected(q.error());
  Fields f(*q, "WarnQueryWebsocket");
  Json table_setting = Json::array();
  Json table_data_setting = Json::array();
  Json department_ids = Json::array();
  // Starts as an object so that the loop over its items simply runs zero times when the query has
  // no filter.
  Json department_filter = Json::object();
  std::vector<std::string> levels;
  std::vector<std::string> types;
  WarningKind k;
  for (auto st : {f.List("tableSetting", table_setting), f.List("tableDataSetting", table_data_setting),
                  f.List("departmentId", department_ids), f.Texts("level", levels), f.Texts("type", types),
                  f.Map("departmentFilter", department_filter), f.Text("recoveryStatus", k.recovery_)}) {
    if (!st) return std::unexpected(DecodeError(st.error().Text()));
  }
  k.request_id_ = in.request_id;
  std::vector<tabledata::FilterTableAndData> chosen;
  tabledata::PermissionService::AnalyzeFilterDataSetting(table_setting, table_data_setting, chosen);
  for (const auto& [key, ids] : department_filter.items()) {
    // The entry is created before the list is tested, so a key with a value that is not a list
    // keeps an empty set: the filter is then active and this key matches no message.
    auto& set = k.departments_[key];
    if (!ids.is_array()) continue;
    for (auto& t : util::InterfaceListToStringList(ids)) set.insert(std::move(t));
  }
  k.levels_.insert(levels.begin(), levels.end());
  k.types_.insert(types.begin(), types.end());
  // An empty choice means the query named no table or record, which the other branch handles.
  if (!chosen.empty()) {
    // Must be off, or Pass would skip the keys gathered here.
    k.all_records_ = false;
    for (const auto& c : chosen) {
      if (in.full_rights) {
        EntryKeys(c, k.keys_);
        continue;
      }
      // The request's own choice narrows the tables; the user's permission decides the records.
      for (const auto& p : in.permissions) {
        if (p.table_id == c.table_id) EntryKeys(p, k.keys_);
      }
    }
  } else {
    // Without a choice, full rights need no keys. Other users get the keys of all their
    // permissions, and with none of them keys_ stays empty and nothing passes.
    k.all_records_ = in.full_rights;
    if (!in.full_rights) {
      for (const auto& p : in.permissions) EntryKeys(p, k.keys_);
    }
  }
  return k;
}

// The tests run in a chain: access, level, type, department, recovery. The first that fails drops
// the message.
std::optional<std::string> WarningKind::Pass(const Json& v) const {
  if (!v.is_object()) {
    log::Warn("ID为({})收到的消息格式不正确", request_id_);
    return std::nullopt;
  }
  const std::string* table = TextAt(v, "tableId");
  if (table == nullptr) {
    log::Warn("ID为({})收到的消息tableId字段不存在或类型错误", request_id_);
    return std::nullopt;
  }
  const std::string* uid = TextAt(v, "uid");
  if (uid == nullptr) {
    log::Warn("ID为({})收到的消息uid字段不存在或类型错误", request_id_);
    return std::nullopt;
  }
  // Either key is enough, the one of the whole table or the one of the record.
  if (!all_records_ && !keys_.contains(TableKey(*table)) && !keys_.contains(RecordKeyText(*table, *uid))) {
    return std::nullopt;
  }
  const std::string* level = TextAt(v, "level");
  if (level == nullptr) {
    log::Warn("报警消息中level字段不存在或格式错误");
    return std::nullopt;
  }
  if (!levels_.empty() && !levels_.contains(*level)) return std::nullopt;
  std::vector<std::string> value_types;
  auto type = v.find("type");
  // A list and a single text are both accepted and become one list. Any other form drops the
  // message, even when the query has no type filter.
  if (type != v.end() && type->is_array()) {
    value_types = util::InterfaceListToStringList(*type);
  } else if (type != v.end() && type->is_string()) {
    value_types.push_back(type->get<std::string>());
  } else {
    log::Warn("报警消息中type字段不存在或格式错误");
    return std::nullopt;
  }
  // One common type is enough: a filter {a, b} lets a message of types [b, c] through.
  if (!types_.empty()) {
    bool any = false;
    for (const auto& t : value_types) any = any || types_.contains(t);
    if (!any) return std::nullopt;
  }
  if (!departments_.empty()) {
    auto dept = v.find("_department");
    if (dept == v.end() || !dept->is_object()) {
      log::Warn("报警消息中_department字段不存在或格式错误");
      return std::nullopt;
    }
    bool matched = false;
    for (const auto& [raw_key, value] : dept->items()) {
      std::string key = raw_key;
      // Department fields may carry a five-character prefix that the filter keys lack:
      // "dept_owner" is looked up as "owner".
      if (key.starts_with("dept_")) key.erase(0, 5);
      auto filter = departments_.find(key);
      if (filter == departments_.end()) continue;
      // Sets `matched` for an object whose text id is in the filter; other values are passed over.
      // The field may hold one such object or a list, and one match in one field is enough.
      auto test = [&](const Json& o) {
        if (!o.is_object()) return;
        const std::string* id = TextAt(o, "id");
        if (id != nullptr && filter->second.contains(*id)) matched = true;
      };
      if (value.is_array()) {
        for (const auto& o : value) test(o);
      } else {
        test(value);
      }
      if (matched) break;
    }
    if (!matched) return std::nullopt;
  }
  // Another value, the empty text included, leaves this filter off.
  if (recovery_ == "recovery" || recovery_ == "noRecovery") {
    auto rt = v.find("recoveryTime");
    // A missing, null or empty recoveryTime means not yet recovered.
    const bool recovered = rt != v.end() && !rt->is_null() && !IsEmptyText(*rt);
    // For a warning not recovered, "recovery" compares false with true and drops it; "noRecovery"
    // compares false with false and lets it pass.
    if (recovered != (recovery_ == "recovery")) return std::nullopt;
  }
  return SuccessFrame(200, v);
}

// ---- tabledata ----

Built<TableDataKind> TableDataKind::Build(const std::string& text, const KindInputs& in) {
  auto items = ParseList(text, in.max_json_depth, "TableDataQueryWebsocket");
  if (!items) return std::unexpected(items.error());
  TableDataKind k;
  k.request_id_ = in.request_id;
  std::vector<std::string> refused;
  for (const auto& item : *items) {
    Fields f(item, "TableDataQueryWebsocket");
    std::string table;
    bool all = false;
    for (auto st : {f.Text("tableId", table), f.Bool("all", all)}) {
      if (!st) return std::unexpected(DecodeError(st.error().Text()));
    }
    const Json id = f.Any("id");
    if (in.full_rights) {
      // With full rights each item becomes exactly one key, and its id is not looked at when `all`
      // is set.
      k.keys_.insert(all ? TableKey(table) : RecordKey(table, id));
      continue;
    }
    bool gained = false;
    for (const auto& p : in.permissions) {
      if (p.table_id != table) continue;
      if (p.all) {
        k.keys_.insert(TableKey(table));
        gained = true;
      } else if (all) {
        // A request for the whole table under a partial grant shrinks to the granted records:
        // ["r7", "r8"] adds "t1|r7" and "t1|r8", not "t1".
        if (p.data.is_array()) {
          for (const auto& e : p.data) {
            k.keys_.insert(RecordKey(table, e));
            gained = true;
          }
        }
      } else if (ListsId(p, id)) {
        k.keys_.insert(RecordKey(table, id));
        gained = true;
      }
    }
    // An item that gained no key is logged by its table and dropped; the remaining items still
    // subscribe.
    if (!gained) refused.push_back(table);
  }
  if (!refused.empty()) log::Warn(kSomeNotPermitted, Joined(refused));
  return k;
}

std::optional<std::string> TableDataKind::Pass(const Json& v) const {
  if (!v.is_object()) {
    log::Warn("ID为({})收到的消息格式不正确", request_id_);
    return std::nullopt;
  }
  const std::string* uid = TextAt(v, "uid");
  if (uid == nullptr) {
    log::Warn("ID为({})收到的消息uid字段不存在或类型错误", request_id_);
    return std::nullopt;
  }
  const std::string* table = TextAt(v, "tableId");
  if (table == nullptr) {
    log::Warn("ID为({})收到的消息tableId字段不存在或类型错误", request_id_);
    return std::nullopt;
  }
  // The table key admits every record of the table; without it the exact record key is needed.
  if (!keys_.contains(TableKey(*table)) && !keys_.contains(RecordKeyText(*table, *uid))) return std::nullopt;
  return SuccessFrame(200, v);
}

// ---- message ----

Built<MessageKind> MessageKind::Build(const std::string& text, const KindInputs& in) {
  auto q = ParseObject(text, in.max_json_depth, "MessageQueryWebsocket");
  if (!q) return std::unexpected(q.error());
  Fields f(*q, "MessageQueryWebsocket");
  MessageKind k;
  std::vector<std::string> types;
  for (auto st : {f.Texts("type", types), f.Bool("all", k.all_)}) {
    if (!st) return std::unexpected(DecodeError(st.error().Text()));
  }
  k.request_id_ = in.request_id;
  // The receiver comes from the session's inputs and not from the query, so a query cannot ask for
  // another user's messages.
  k.user_id_ = in.user_id;
  k.types_.insert(types.begin(), types.end());
  return k;
}

std::optional<std::string> MessageKind::Pass(const MessageWebsocket& v) const {
  // With neither `all` nor a type given, nothing passes.
  if (!all_ && !types_.contains(v.messageType)) return std::nullopt;
  // Even with `all` set the user must be among the message's receivers; an empty receiver list
  // reaches nobody.
  for (const auto& u : v.user) {
    if (u.id == user_id_) return SuccessFrame(200, v);
  }
  return std::nullopt;
}

// ---- historycomputed ----

Built<HistoryComputedKind> HistoryComputedKind::Build(const std::string& text, const KindInputs& in) {
  auto items = ParseList(text, in.max_json_depth, "HistoryComputedMessageWebsocket");
  if (!items) return std::unexpected(items.error());
  HistoryComputedKind k;
  k.request_id_ = in.request_id;
  for (const auto& item : *items) {
    Fields f(item, "HistoryComputedMessageWebsocket");
    std::string project;
    std::string request;
    // Read only so that a value of the wrong type is refused; the number itself is not kept.
    double progress = 0;
    for (auto st : {f.Text("projectid", project), f.Text("requestid", request), f.Number("progress", progress)}) {
      if (!st) return std::unexpected(DecodeError(st.error().Text()));
    }
    // The record helper joins project and request here: "p1" and "q5" give "p1|q5", which Pass
    // rebuilds from the message.
    k.keys_.insert(RecordKeyText(project, request));
  }
  return k;
}

std::optional<std::string> HistoryComputedKind::Pass(const HistoryComputedMessageWebsocket& v) const {
  if (!keys_.contains(RecordKeyText(v.projectid, v.requestid))) return std::nullopt;
  // The message is const, so the progress is rounded to two digits in a copy.
  HistoryComputedMessageWebsocket out = v;
  out.progress = util::series::FormatFloatTwoDigit(v.progress);
  return SuccessFrame(200, out);
}

// ---- report ----

Built<ReportKind> ReportKind::Build(const std::string&, const KindInputs&) { return ReportKind{}; }

// There is no filter: Build ignores its text, and every report handed in becomes a frame.
std::optional<std::string> ReportKind::Pass(const ReportWebsocket& v) const { return SuccessFrame(200, v); }

}  // namespace core::realtime
