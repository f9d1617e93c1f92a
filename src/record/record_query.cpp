// The record query's steps in their order: the front (projection, definitions, filter normalisation, permission
// narrowing, department-type tables), the key walks of the chosen pipeline, then the tail (store read, id checks,
// global rules, focus marks, live-value filter, online states, column decoding).
#include "record/record_query.h"

#include <future>
#include <map>
#include <set>

#include "cache/caches.h"
#include "cache/table_data.h"
#include "entity/permission.h"
#include "frame/log/log.h"
#include "record/record_refs.h"
#include "record/table_record_store.h"
#include "schema/table_schema_store.h"
#include "settings/dependencies.h"
#include "sql/client.h"
#include "sql/value.h"
#include "tabledata/permission_source.h"
#include "tabledata/table_record_store.h"
#include "user/caller_admin.h"
#include "util/filter_build.h"
#include "util/json_text.h"
#include "util/time_util.h"
#include "util/value_util.h"

namespace core::record {
namespace {

// The fields of a configuration record that name another row.
bool IsRelationName(std::string_view key) {
  const std::string_view base = key.substr(0, key.find('.'));
  return base == "creator" || base == "tableData" || base == "tableInfo" || base == "modifyUser";
}

// The filter with one more condition that must hold, or false when its shape leaves no place for one. The condition
// joins the filter's own "$and": wrapping the filter would hide its top-level time words from the store.
bool AddCondition(Json& filter, Json condition) {
  if (!filter.is_object()) filter = Json::object();
  auto it = filter.find("$and");
  if (it == filter.end()) {
    filter["$and"] = Json::array({std::move(condition)});
    return true;
  }
  if (!it->is_array()) return false;
  it->push_back(std::move(condition));
  return true;
}

// The keys of an object, taken before a walk changes it.
std::vector<std::string> KeysOf(const Json& doc) {
  std::vector<std::string> keys;
  if (!doc.is_object()) return keys;
  keys.reserve(doc.size());
  for (const auto& [k, _] : doc.items()) keys.push_back(k);
  return keys;
}

// Calls `f` with every object of the filter's top level, its "$and" items, the objects of their "$or" lists and
// the items of its "$or": the places where projection marks and id keys are looked for.
template <class F>
void ForEachPlace(Json& filter, F&& f) {
  f(filter);
  if (auto it = filter.find("$and"); it != filter.end() && it->is_array()) {
    for (auto& item : *it) {
      if (!item.is_object()) continue;
      f(item);
      for (auto& [k, v] : item.items()) {
        if (k.find("$or") == std::string::npos || !v.is_array()) continue;
        for (auto& alt : v)
          if (alt.is_object()) f(alt);
      }
    }
  }
  if (auto it = filter.find("$or"); it != filter.end() && it->is_array()) {
    for (auto& alt : *it)
      if (alt.is_object()) f(alt);
  }
}

bool HasDollarKey(const Json& v) {
  if (!v.is_object()) return false;
  for (const auto& [k, _] : v.items())
    if (k.find('$') != std::string::npos) return true;
  return false;
}

// "creatorId", "tableDataId", "tableInfoId", "modifyUserId" of one condition map to the column they name.
void RenameIdKeys(Json& doc, Json& projection) {
  for (const char* key : {"creatorId", "tableDataId", "tableInfoId", "modifyUserId"}) {
    RenameIdKey(doc, key, projection, true);
  }
}

bool IsZeroTimeText(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() >= 10 && s.compare(0, 10, "0001-01-01") == 0;
}

// Only texts that open like a document are worth a parse attempt; the others stay text whatever the parse says.
bool MayBeDocument(const std::string& s) {
  auto at = s.find_first_not_of(" \t\r\n");
  if (at == std::string::npos) return false;
  const char c = s[at];
  return c == '{' || c == '[' || c == 'n';
}

// The record's table and asset columns the caller did not project: a read with live-value or online conditions
// selects them (`raw`), and the answer leaves them out again.
std::vector<std::string> UnaskedRecordIds(const sql::QueryOption& query, tabledata::RawColumns& raw) {
  std::vector<std::string> unasked;
  for (const char* key : {"tableInfo", "tableData"}) {
    bool asked = false;
    if (query.project.is_object()) {
      for (const auto& [k, _] : query.project.items()) {
        if (k == key || k.rfind(std::string(key) + ".", 0) == 0) asked = true;
      }
    }
    if (!asked) {
      (std::string_view(key) == "tableInfo" ? raw.table : raw.asset) = true;
      unasked.emplace_back(key);
    }
  }
  return unasked;
}

}  // namespace

bool RenameIdKey(Json& doc, const std::string& key, Json& projection, bool name_mark) {
  auto it = doc.find(key);
  if (it == doc.end()) return false;
  // The key without its first "Id".
  std::string base = key;
  if (auto at = base.find("Id"); at != std::string::npos) base.erase(at, 2);
  projection[base + ".id"] = 1;
  if (name_mark) projection[base + ".name"] = 1;
  if (!it->is_string() && !HasDollarKey(*it)) return false;
  Json v = std::move(*it);
  doc.erase(it);
  doc[base] = std::move(v);
  return true;
}

Status ParseTimeTexts(Json& condition) {
  if (!condition.is_object()) return Ok();
  for (auto& [op, operand] : condition.items()) {
    if (!operand.is_string()) continue;
    const std::string text = operand.get<std::string>();
    auto t = util::ConvertStringToTime(util::FormatTimeFormat(text), text, util::Zone::Local());
    if (!t) return Fail(Wrap400Err(t.error(), kCodeTimeParse));
    operand = sql::TimeValue(t->SysTime());
  }
  return Ok();
}

RecordQuery::RecordQuery(RecordQueryDeps deps) : d_(std::move(deps)) {
  d_.clock = RequireClock(std::move(d_.clock), "record::RecordQuery");
  d_.callers = user::CallerViewOr(d_.callers, d_.db, d_.caches, d_.root_user);
}

Result<RecordQuery::Answer> RecordQuery::Query(const Ctx& ctx, std::string_view project, const std::string& archive,
                                               const std::string& user_id, sql::QueryOption& query) const {
  return Run(ctx, project, archive, user_id, query, Read::kQuery);
}

Result<RecordQuery::Answer> RecordQuery::QueryV2(const Ctx& ctx, std::string_view project,
                                                 const std::string& archive, const std::string& user_id,
                                                 sql::QueryOption& query) const {
  return Run(ctx, project, archive, user_id, query, Read::kQueryV2);
}

Status RecordQuery::NormaliseFilter(sql::QueryOption& query) {
  Json& filter = query.filter;
  Json& projection = query.project;
  // Projection marks for the keys naming a related row.
  ForEachPlace(filter, [&](Json& place) {
    for (const auto& [k, _] : place.items())
      if (IsRelationName(k)) projection[k] = 1;
  });
  // Id keys everywhere, time texts at the top level only.
  ForEachPlace(filter, [&](Json& place) { RenameIdKeys(place, projection); });
  for (const char* key : {"createTime", "modifyTime"}) {
    auto it = filter.find(key);
    if (it == filter.end() || !it->is_object()) continue;
    if (auto st = ParseTimeTexts(*it); !st) return st;
  }
  return Ok();
}

Result<bool> RecordQuery::IsAdmin(const Ctx& ctx, std::string_view project, const std::string& user_id) const {
  return user::RootOrAdminOf(d_.callers, ctx, project, user_id);
}

Result<bool> RecordQuery::Narrow(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                 sql::QueryOption& query, bool& is_super) const {
  auto admin = IsAdmin(ctx, project, user_id);
  if (!admin) return Fail(admin.error());
  is_super = *admin;
  if (is_super) return false;
  // Without the permission contexts nothing says which assets a plain user may see: refuse rather than show all.
  if (!d_.permissions) {
    return Fail(KindError(ErrorKind::kUnavailable, "用户数据权限不可用,无法判断可见的记录"));
  }
  auto entries = d_.permissions->GetFilterIDs(ctx, project, user_id);
  if (!entries) return Fail(entries.error());
  if (entries->empty()) return true;
  // A grant of one table's listed assets, each a plain id: the table joins the filter as it does for a whole
  // table, the assets go to the read as a kept list, which the statement holds as constants (prepared once per
  // connection) where a list in the filter is bound as an array and planned anew on every page.
  if (entries->size() == 1 && !entries->front().all && entries->front().data.is_array() && !query.id_in) {
    auto& e = entries->front();
    std::vector<std::string> texts;
    texts.reserve(e.data.size());
    for (const auto& id : e.data) {
      if (!id.is_string()) break;
      texts.push_back(id.get<std::string>());
    }
    if (texts.size() == e.data.size()) {
      auto list = std::make_shared<const sql::TextList>(std::move(texts));
      if (!list->PgLiterals().empty()) {
        query.id_in = std::move(list);
        query.id_in_column = "tableData";
        util::RelateFieldQueryToTableDataQueryOr(query.filter, Json::array({Json{{"tableInfo", e.table_id}}}));
        return false;
      }
    }
  }
  Json conditions = Json::array();
  for (auto& e : *entries) {
    if (e.all) {
      conditions.push_back(Json{{"tableInfo", std::move(e.table_id)}});
    } else {
      // The granted ids move into the condition: a grant can hold thousands.
      Json ids = e.data.is_array() ? std::move(e.data) : Json::array();
      Json in = Json::object();
      in["$in"] = std::move(ids);
      Json condition = Json::object();
      condition["tableData"] = std::move(in);
      condition["tableInfo"] = std::move(e.table_id);
      conditions.push_back(std::move(condition));
    }
  }
  util::RelateFieldQueryToTableDataQueryOr(query.filter, std::move(conditions));
  return false;
}

Result<bool> RecordQuery::SelectFocus(QueryState& state, const Json& value) const {
  static const sql::TableModel kModel = entity::TableDataStatusFocus::Model();
  sql::QueryOption q;
  q.filter = Json{{"userId", state.user_id}, {"focus", value}};
  std::vector<sql::Row> rows;
  auto n = d_.db->FindFilter(state.ctx, state.project, entity::TableDataStatusFocus::TableName(), q,
                             sql::Dest(rows, &kModel));
  if (!n && n.error().Text() != "record not found") return Fail(n.error());
  if (rows.empty()) return true;
  Json conditions = Json::array();
  for (const auto& r : rows) {
    entity::TableDataStatusFocus row;
    if (auto st = row.FromRow(r); !st) return Fail(st.error());
    conditions.push_back(Json{{"tableInfo", row.table_id}, {"tableData", row.table_data_id}});
  }
  util::RelateFieldQueryToTableDataQueryOr(state.query.filter, std::move(conditions));
  state.has_focus = true;
  return false;
}

Result<RecordQuery::Answer> RecordQuery::Run(const Ctx& ctx, std::string_view project, const std::string& archive,
                                             const std::string& user_id, sql::QueryOption& query, Read read) const {
  if (auto st = query.CheckDepth(); !st) return Fail(st.error());
  // A projection to mark in.
  if (!query.project.is_object()) query.project = Json::object();

  // Every function of every table: the record row type reads them all.
  entity::TableSchema table_info;
  {
    auto all = d_.tables->GetAllFunctions(ctx, project);
    if (!all) return Fail(all.error());
    table_info.function = std::move(*all);
  }

  // 3-4. Projection marks, id keys and time texts; an absent or empty filter becomes an empty document.
  if (!query.filter.is_object() || query.filter.empty()) {
    query.filter = Json::object();
  } else if (auto st = NormaliseFilter(query); !st) {
    return Fail(st.error());
  }

  // Permission narrowing; archived records are narrowed like live ones.
  const bool is_root = user_id == d_.root_user;
  bool is_super = false;
  if (!is_root) {
    auto none = Narrow(ctx, project, user_id, query, is_super);
    if (!none) return Fail(none.error());
    if (*none) return Answer{};
  }

  QueryState state{ctx, project, user_id, query};
  state.restricted = !is_root && !is_super;

  // Projection follow-ups.
  if (!query.project.empty()) {
    state.has_focus = query.project.contains("focus");
    query.sort.erase("parent");
  }

  // Department-type tables.
  {
    auto dept = d_.tables->GetDeptTypeTable(ctx, project);
    if (!dept) return Fail(dept.error());
    state.dept_tables = std::move(*dept);
    for (const auto& t : state.dept_tables)
      if (t.id == "department") state.has_dept_table = true;
  }

  // 8-12. The key walks, only over a filter that says something.
  if (!query.filter.empty()) {
    auto none = WalkFilterKeys(state);
    if (!none) return Fail(none.error());
    if (*none) return Answer{};
  } else {
    query.filter = Json::object();
  }

  // Tail. 1. The connection time is no column of the record.
  query.filter.erase("connectTime");
  // With live-value conditions the filter pages after filtering.
  if (!state.params.empty()) {
    if (query.limit) state.page["limit"] = *query.limit;
    if (query.skip) state.page["skip"] = *query.skip;
    query.limit.reset();
    query.skip.reset();
  }
  // 3.
  if (!state.restricted && log::Logger::Enabled(log::Level::kDebug)) {
    log::WithContext(ctx).Debug("query: {}", util::JsonEncode(query.ToJson()));
  }

  Answer answer;
  // The live-value and online conditions need every record's table and asset: the read selects them, and the
  // answer leaves out again what the caller did not project.
  const bool live = !state.params.empty() || state.online.has_value();
  tabledata::RawColumns raw;
  const std::vector<std::string> unasked =
      live && !query.Groups() ? UnaskedRecordIds(query, raw) : std::vector<std::string>{};
  // Grouped: the groups as the store forms them, nothing completed.
  if (query.Groups()) {
    auto n = d_.store->QueryGroup(ctx, project, archive, std::move(query), answer.records);
    if (!n) return Fail(n.error());
    answer.count = *n;
    return answer;
  }

  // 5-10 with live-value conditions: the store is read a page at a time, each page filtered at once.
  if (!state.params.empty() && d_.live) return LiveRead(state, archive, table_info, query, read, raw, unasked);

  // The store read. Nothing after it reads the query but the live-value filter (through the state): otherwise
  // the query moves into the read, whose filter can hold a grant of thousands of ids.
  sql::QueryOption read_query = live ? query : std::move(query);
  auto n = read == Read::kQuery
               ? d_.store->Query(ctx, project, archive, table_info, std::move(read_query), answer.records, raw)
               : d_.store->QueryV2(ctx, project, archive, table_info, std::move(read_query), answer.records, raw);
  if (!n) return Fail(n.error());
  answer.count = *n;

  if (auto st = CompleteRecords(state, live, unasked, answer); !st) return Fail(st.error());
  return answer;
}

Result<bool> RecordQuery::WalkFilterKeys(QueryState& state) const {
  // The online condition.
  if (auto it = state.query.filter.find("online"); it != state.query.filter.end() && it->is_boolean()) {
    state.online = it->get<bool>();
    state.query.filter.erase(it);
  }
  // First walk.
  for (const auto& key : KeysOf(state.query.filter)) {
    auto it = state.query.filter.find(key);
    if (it == state.query.filter.end()) continue;
    if (key.find("param-") != std::string::npos) {
      if (state.params.size() >= kMaxLiveKeys) {
        return Fail(New400Response(kCodeLiveKeys, fmt::format("实时数据筛选的数据点超过{}个", kMaxLiveKeys)));
      }
      // The data point id is the text between the first and the second "-".
      const size_t from = key.find('-') + 1;
      const size_t to = key.find('-', from);
      state.params[key.substr(from, to == std::string::npos ? std::string::npos : to - from)] = std::move(*it);
      state.query.filter.erase(key);
      continue;
    }
    if (state.restricted && key.find("focus") != std::string::npos) {
      Json value = std::move(*it);
      state.query.filter.erase(key);
      auto none = SelectFocus(state, value);
      if (!none) return Fail(none.error());
      if (*none) return true;
    }
    if (d_.relations) {
      if (auto st = d_.relations->MarkKey(state, key); !st) return Fail(st.error());
    }
  }
  // Second walk, the relation rewrite.
  if (d_.relations) {
    auto none = d_.relations->Rewrite(state);
    if (!none) return Fail(none.error());
    if (*none) return true;
  }
  return false;
}

Status RecordQuery::CompleteRecords(QueryState& state, bool live, const std::vector<std::string>& unasked,
                                    Answer& answer) const {
  const Ctx& ctx = state.ctx;
  std::string_view project = state.project;
  auto& records = answer.records;
  // Every record names its table and asset readably (checked before any further work).
  for (const auto& r : records) {
    auto table = TableIdOf(r);
    if (!table) return Fail(table.error());
    if (!*table) continue;
    if (auto asset = AssetIdOf(r); !asset) return Fail(asset.error());
  }
  // 7.
  if (records.empty()) return Ok();

  // The columns are decoded first: the rules below are merged into the decoded "device" document.
  for (auto& r : records) DecodeColumns(r);
  // Global warning rules.
  MergeRules(ctx, project, records);
  // Focus marks.
  if (state.restricted && state.has_focus) {
    if (auto st = MarkFocus(state, records); !st) return Fail(st.error());
  }
  // Live values and the online condition.
  if (live) {
    if (!d_.live) {
      return Fail(
          Wrap400Err(KindError(ErrorKind::kUnavailable, "实时数据筛选(param-、online 条件)尚未提供,无法按其过滤记录"),
                     kCodeQueryLiveFilter));
    }
    auto count = d_.live->HandleQueryResult(state, records, answer.count);
    if (!count) return Fail(Wrap400Err(count.error(), kCodeQueryLiveFilter));
    answer.count = *count;
  }
  // 11-14. Online states.
  if (auto st = AddOnline(ctx, project, records); !st) return Fail(st.error());
  for (auto& r : records)
    for (const auto& key : unasked) r.erase(key);
  return Ok();
}

Result<RecordQuery::Answer> RecordQuery::LiveRead(QueryState& state, const std::string& archive,
                                                  const entity::TableSchema& table_info, const sql::QueryOption& query,
                                                  Read read, tabledata::RawColumns raw,
                                                  const std::vector<std::string>& unasked) const {
  // The answer's page; a page map it cannot use is answered once the conditions had their say.
  const auto window = ReadLiveWindow(state.page);
  auto pages = d_.live->Begin(state);
  // Without an order of the caller's, or by id, the records come by id and a page starts after the last id read:
  // the store then never orders the records before it again.
  bool by_id = query.sorts.empty();
  for (const auto& [k, v] : query.sort) {
    if (v == 1 || v == -1) by_id = by_id && k == "id" && v == 1;
  }
  struct PageRead {
    Result<int64_t> count = int64_t{0};
    std::vector<Json> records;
  };
  auto read_page = [&](const sql::QueryOption& page) {
    PageRead got;
    got.count = read == Read::kQuery
                    ? d_.store->Query(state.ctx, state.project, archive, table_info, page, got.records, raw)
                    : d_.store->QueryV2(state.ctx, state.project, archive, table_info, page, got.records, raw);
    return got;
  };
  // The read of the page at `at`, continuing after `last_id` while by id.
  auto page_at = [&](int64_t at, const Json& last_id) {
    sql::QueryOption page = query;
    page.limit = kLivePage;
    if (by_id && at > 0 && !AddCondition(page.filter, Json{{"id", {{"$gt", last_id}}}})) by_id = false;
    page.skip = by_id ? 0 : at;
    // Only the first read can tell that nothing matched (its count is then the answer's).
    if (at > 0) page.with_count = false;
    // Pages of one order: the id settles what the caller's order leaves equal.
    page.sorts.push_back(sql::SortMap{{"id", 1}});
    return page;
  };
  Answer answer;
  size_t filtered = 0;
  PageRead current = read_page(page_at(0, Json()));
  // The next page is read on a thread of its own while this one's latest values are read and filtered; it is
  // waited for before any return.
  std::future<PageRead> ahead;
  for (int64_t at = 0;; at += kLivePage) {
    if (state.ctx.Done()) return Fail(DoneError(state.ctx));
    if (!current.count) return Fail(current.count.error());
    auto& records = current.records;
    // Nothing read: nothing reaches the filter.
    if (at == 0 && records.empty()) {
      answer.count = *current.count;
      return answer;
    }
    const bool last = static_cast<int64_t>(records.size()) < kLivePage;
    if (!last) {
      const Json& last_id = MemberOf(records.back(), "id");
      // An id that is no text (a store that reads it otherwise): by position from here on, which the pages so far
      // have kept to.
      if (!last_id.is_string()) by_id = false;
      ahead = std::async(std::launch::async, read_page, page_at(at + kLivePage, last_id));
    }
    // Every record names its table and asset readably.
    for (const auto& r : records) {
      auto table = TableIdOf(r);
      if (!table) return Fail(table.error());
      if (!*table) continue;
      if (auto asset = AssetIdOf(r); !asset) return Fail(asset.error());
    }
    // Live values and the online condition; the records of the answer's page are kept.
    if (auto st = pages->Filter(records); !st) return Fail(Wrap400Err(st.error(), kCodeQueryLiveFilter));
    for (auto& r : records) {
      if (window && window->Holds(filtered)) answer.records.push_back(std::move(r));
      ++filtered;
    }
    if (last) break;
    current = ahead.get();
  }
  if (!window) return Fail(Wrap400Err(window.error(), kCodeQueryLiveFilter));
  if (auto st = CheckLiveSkip(*window, filtered); !st) return Fail(Wrap400Err(st.error(), kCodeQueryLiveFilter));
  answer.count = static_cast<int64_t>(filtered);

  // The completion of the answered records only: none of it decides which records pass.
  auto& records = answer.records;
  for (auto& r : records) DecodeColumns(r);
  // Global warning rules.
  MergeRules(state.ctx, state.project, records);
  // Focus marks.
  if (state.restricted && state.has_focus) {
    if (auto st = MarkFocus(state, records); !st) return Fail(st.error());
  }
  // 11-14. Online states.
  if (auto st = AddOnline(state.ctx, state.project, records); !st) return Fail(st.error());
  for (auto& r : records)
    for (const auto& key : unasked) r.erase(key);
  return answer;
}

void RecordQuery::MergeRules(const Ctx& ctx, std::string_view project, std::vector<Json>& records) const {
  if (!d_.rules || !d_.dependencies || !settings::ServiceDeployed(*d_.dependencies, "warning")) return;
  std::set<std::string> keys;
  for (const auto& r : records) {
    auto table = TableIdOf(r);
    auto asset = AssetIdOf(r);
    if (table && *table && asset) keys.insert(RecordKeyOf(**table, *asset));
  }
  const Json query{{"project", {{"id", 1}, {"name", 1}, {"settings", 1}, {"type", 1}, {"range", 1}}}};
  auto rules = d_.rules->QueryRule(ctx, std::string(project), query);
  if (!rules) {
    log::WithContext(ctx).Error("全局规则接口查询错误,{}", rules.error().Text());
    return;
  }
  if (!rules->is_array()) return;
  Json selected = Json::array();
  for (const auto& rule : *rules) {
    const Json& range = MemberOf(rule, "range");
    const Json& type = MemberOf(range, "type");
    const Json& tags = MemberOf(range, "tags");
    if (!type.is_string() || type.get_ref<const std::string&>() != "tableData" || !tags.is_array()) continue;
    for (const auto& tag : tags) {
      const Json& t = MemberOf(MemberOf(tag, "table"), "id");
      const Json& a = MemberOf(MemberOf(tag, "tableData"), "id");
      if (t.is_string() && a.is_string() && keys.contains(t.get<std::string>() + "|" + a.get<std::string>())) {
        selected.push_back(rule);
        break;
      }
    }
  }
  if (selected.empty()) return;
  for (auto& r : records) TableRecordStore::MergeGlobalRuleMulti(r, selected);
}

Status RecordQuery::MarkFocus(QueryState& state, std::vector<Json>& records) const {
  // The page's focus rows in one read, matched by table and asset.
  static const sql::TableModel kModel = entity::TableDataStatusFocus::Model();
  Json ids = Json::array();
  std::set<std::string> seen;
  for (const auto& r : records) {
    auto asset = AssetIdOf(r);
    if (!asset || asset->is_null()) continue;
    std::string id = util::InterfaceTypeToString(*asset);
    if (seen.insert(id).second) ids.push_back(std::move(id));
  }
  std::map<std::string, bool> focus;  // "<table>|<asset>" -> the caller's flag
  if (!ids.empty()) {
    sql::QueryOption q;
    q.filter = Json{{"userId", state.user_id}, {"tableDataId", {{"$in", std::move(ids)}}}};
    std::vector<sql::Row> rows;
    auto n = d_.db->FindFilter(state.ctx, state.project, entity::TableDataStatusFocus::TableName(), q,
                          sql::Dest(rows, &kModel));
    if (!n && n.error().Text() != "record not found") return Fail(Wrap400Err(n.error(), kCodeFocusRead));
    for (const auto& raw : rows) {
      entity::TableDataStatusFocus row;
      if (auto st = row.FromRow(raw); !st) return Fail(Wrap400Err(st.error(), kCodeFocusRead));
      focus[row.table_id + "|" + row.table_data_id] = row.focus.value_or(false);
    }
  }
  for (auto& r : records) {
    auto table = TableIdOf(r);
    auto asset = AssetIdOf(r);
    bool mark = false;
    if (table && asset && !asset->is_null()) {
      auto it = focus.find(RecordKeyOf(table->value_or(""), *asset));
      mark = it != focus.end() && it->second;
    }
    r["focus"] = mark;
  }
  return Ok();
}

Status RecordQuery::AddOnline(const Ctx& ctx, std::string_view project, std::vector<Json>& records) const {
  std::vector<cache::table_data::DataIDTableName> refs;
  std::vector<size_t> owners;  // refs[i] belongs to records[owners[i]]
  for (size_t i = 0; i < records.size(); ++i) {
    auto table = TableIdOf(records[i]);
    if (!table) return Fail(table.error());
    if (!*table) continue;
    auto asset = AssetIdOf(records[i]);
    if (!asset) return Fail(asset.error());
    refs.push_back({*asset, **table});
    owners.push_back(i);
  }
  if (refs.empty()) return Ok();
  if (!d_.redis) return Fail(Wrap400Err(KindError(ErrorKind::kUnavailable, "Redis 未配置"), kCodeQueryOnline));
  auto states = cache::table_data::GetOnlineByList(ctx, *d_.redis, std::string(project), refs);
  if (!states) return Fail(Wrap400Err(states.error(), kCodeQueryOnline));
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(d_.clock->Now().time_since_epoch()).count();
  // Each answer belongs to its own reference: an asset without a stored state is offline, with no times.
  for (size_t i = 0; i < refs.size() && i < states->size(); ++i) {
    const auto& s = (*states)[i];
    Json& r = records[owners[i]];
    auto at = [](int64_t ms) {
      return util::Time::Unix(ms / 1000, (ms % 1000) * 1000000, util::Zone::Local()).Rfc3339();
    };
    if (s.connect_time != 0) {
      r["connectTime"] = at(s.connect_time);
    } else {
      r.erase("connectTime");
    }
    if (s.timeout_time != 0) {
      r["timeoutTime"] = at(s.timeout_time);
    } else {
      r.erase("timeoutTime");
    }
    r["online"] = s.timeout_time >= now;
  }
  return Ok();
}

void RecordQuery::DecodeColumns(Json& record) {
  if (!record.is_object()) return;
  std::vector<std::string> zero_times;
  for (auto& [key, value] : record.items()) {
    if (!value.is_string() || key == "id" || key == "tableInfo" || key == "tableData") continue;
    if (IsZeroTimeText(value)) {
      zero_times.push_back(key);
      continue;
    }
    const std::string& text = value.get_ref<const std::string&>();
    if (text.empty()) {
      value = Json::object();
      continue;
    }
    if (key == "createTime" || key == "modifyTime" || !MayBeDocument(text)) continue;
    auto doc = util::ParseJson(text);
    if (doc && (doc->is_object() || doc->is_array() || doc->is_null())) value = std::move(*doc);
  }
  for (const auto& k : zero_times) record.erase(k);
}

}  // namespace core::record
