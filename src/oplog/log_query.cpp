// The reads of the operation log under the caller's rights: the rewrite of a list's option (searches, latest
// entry per value, visibility, joins, relation, department and time keys) and the single-entry read.
#include <functional>

#include "cache/caches.h"
#include "entity/log.h"
#include "entity/permission.h"
#include "entity/table.h"
#include "entity/user.h"
#include "frame/base/codes.h"
#include "oplog/log_service.h"
#include "oplog/log_store.h"
#include "schema/table_schema_store.h"
#include "sql/client.h"
#include "sql/query_option.h"
#include "sql/value.h"
#include "user/caller_admin.h"
#include "user/user_store.h"
#include "util/filter_build.h"
#include "util/time_util.h"
#include "util/value_util.h"

namespace core::oplog {
namespace {

Error Unavailable(std::string what) { return KindError(ErrorKind::kUnavailable, std::move(what)); }

// Filter keys that name a related object by its id, the relation key they become and the projection keys that
// make the store join it.
struct RelationId {
  std::string_view key;
  std::string_view relation;
};
constexpr RelationId kRelationIds[] = {
    {"nodeId", "node"},       {"userId", "user"},           {"eventId", "event"},
    {"modelId", "model"},     {"tableId", "table"},         {"reportId", "report"},
    {"warningId", "warning"}, {"dashboardId", "dashboard"}, {"confirmUserId", "confirmUser"},
    {"eventHandlerId", "eventHandler"},
};

constexpr std::string_view kJoinPrefixes[] = {"department.", "model.", "warning.", "confirmUser.",
                                              "node.",       "dashboard.", "table.", "event.",
                                              "eventHandler.", "report.", "nodes.", "user."};

// Where a map of the filter lies: the top level, an element of the top-level "$and", or an alternative of an
// "$or" list (inside an "$and" element or at the top).
enum class Where { kTop, kAndElement, kAlternative };

Json SelectorList(const std::vector<LogSelector>& selectors) {
  Json list = Json::array();
  for (const auto& s : selectors) {
    if (s.all) {
      list.push_back(Json{{"table", s.table_id}});
    } else {
      list.push_back(Json{{"table", s.table_id}, {"tableData", {{"$in", s.data.is_array() ? s.data : Json::array()}}}});
    }
  }
  return list;
}

// The alternatives that leave out the entries one selector names: another table, no table, another record, no
// record. Null when the selector names no entry.
Json Exclusion(const LogSelector& s) {
  Json list = Json::array({Json{{"table", {{"$ne", s.table_id}}}}, Json{{"table", nullptr}}});
  if (!s.all) {
    Json ids = s.data.is_array() ? s.data : Json::array();
    if (ids.empty()) return nullptr;
    list.push_back(Json{{"tableData", {{"$nin", ids}}}});
    list.push_back(Json{{"tableData", nullptr}});
  }
  return list;
}

bool HasDollarKey(const Json& doc) {
  if (!doc.is_object()) return false;
  for (const auto& [k, v] : doc.items()) {
    if (k.find('$') != std::string::npos) return true;
  }
  return false;
}

// The rewrite of one call: the projection it adds to, the department keys of the project and the merges that
// wait until the list they add to is no longer walked.
struct Rewriter {
  const LogPermissions* permissions;
  const Ctx& ctx;
  std::string_view project;
  sql::QueryOption& option;
  std::map<std::string, std::string> dept_keys;  // filter key -> department-type table of its lookup
  bool dept_listed = false;

  Json& Filter() { return option.filter; }

  Result<std::vector<LogSelector>> Lookup(const std::string& table, const Json& ids) const {
    if (permissions == nullptr) return Fail(Wrap400Err(Unavailable("权限服务未配置"), kCodeLinksRead));
    auto got = permissions->QueryTableDataDeptByDept(ctx, project, table, ids);
    if (!got) return Fail(Wrap400Err(got.error(), kCodeLinksRead));
    return got;
  }

  // Rewrites the relation-id and department keys of one map; false when a lookup grants nothing. `merge` adds a
  // lookup's selector list where the map's place says.
  Result<bool> Map(Json& map, Where where, const std::function<void(Json)>& merge) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : map.items()) keys.push_back(k);
    for (const auto& key : keys) {
      if (!map.contains(key)) continue;
      if (auto st = RelationKey(map, key, where); !st) return Fail(st.error());
      auto d = dept_keys.find(key);
      if (d == dept_keys.end()) continue;
      auto kept = DeptKey(map, key, d->second, where, merge);
      if (!kept) return Fail(kept.error());
      if (!*kept) return false;
    }
    return true;
  }

  Status RelationKey(Json& map, const std::string& key, Where where) {
    for (const auto& r : kRelationIds) {
      if (key != r.key) continue;
      const std::string rel(r.relation);
      option.project[rel + ".id"] = 1;
      if (r.relation != "warning" || where == Where::kAndElement) option.project[rel + ".name"] = 1;
      Json& v = map[key];
      if (v.is_string() || HasDollarKey(v)) {
        Json moved = std::move(v);
        map.erase(key);
        map[rel] = std::move(moved);
      }
      break;
    }
    return Ok();
  }

  Result<bool> DeptKey(Json& map, const std::string& key, const std::string& table, Where where,
                       const std::function<void(Json)>& merge) {
    if (where == Where::kTop) {
      const std::string base = key == "departmentId" ? "department" : table;
      option.project[base + ".id"] = 1;
      option.project[base + ".name"] = 1;
    } else if (key == "departmentId" && !dept_listed) {
      option.project["department.id"] = 1;
      option.project["department.name"] = 1;
    }
    Json value = map[key];
    if (value.is_string()) {
      auto sel = Lookup(table, Json::array({value}));
      if (!sel) return Fail(sel.error());
      if (sel->empty()) return false;
      merge(SelectorList(*sel));
      map.erase(key);
      return true;
    }
    if (!value.is_object()) return true;
    map.erase(key);
    for (const auto& [op, ids] : value.items()) {
      if (op.find('$') == std::string::npos || !ids.is_array()) continue;
      auto sel = Lookup(table, ids);
      if (!sel) return Fail(sel.error());
      if (op == "$nin") {
        // Not these departments: leave out what their grants name, keep the rest (a grant of nothing keeps all).
        for (const auto& s : *sel) {
          Json alternatives = Exclusion(s);
          if (!alternatives.is_null()) util::RelateFieldQueryToTableDataQueryDeptAnd(map, std::move(alternatives));
        }
        continue;
      }
      if (sel->empty()) return false;
      merge(SelectorList(*sel));
    }
    return true;
  }

  Status Time() {
    auto it = Filter().find("time");
    if (it == Filter().end() || !it->is_object()) return Ok();
    for (auto& [op, operand] : it->items()) {
      if (!operand.is_string()) continue;
      const std::string text = operand.get<std::string>();
      auto t = util::ConvertStringToTime(util::FormatTimeFormat(text), text, util::Zone::Local());
      if (!t) return Fail(Wrap400Err(t.error(), kCodeTimeParse));
      operand = sql::TimeValue(t->SysTime());
    }
    return Ok();
  }

  // The "$or" lists inside one "$and" element; their lookups are merged into that element once they are walked.
  Result<bool> InnerLists(Json& element) {
    if (!element.is_object()) return true;
    std::vector<std::string> keys;
    for (const auto& [k, v] : element.items()) {
      if (k.find("$or") != std::string::npos && v.is_array()) keys.push_back(k);
    }
    std::vector<Json> merges;
    for (const auto& k : keys) {
      for (auto& alt : element[k]) {
        if (!alt.is_object()) continue;
        auto ok = Map(alt, Where::kAlternative, [&merges](Json sel) { merges.push_back(std::move(sel)); });
        if (!ok || !*ok) return ok;
      }
    }
    for (auto& sel : merges) util::RelateFieldQueryToTableDataQueryDeptOrInAnd(element, std::move(sel));
    return true;
  }

  Result<bool> Run() {
    if (auto st = Time(); !st) return Fail(st.error());
    // The top level's own keys first: a merge there may move the top-level "$or" into "$and", where it is then
    // rewritten as an element's list.
    Json& f = Filter();
    auto ok = Map(f, Where::kTop, [&f](Json sel) { util::RelateFieldQueryToTableDataQueryOr(f, std::move(sel)); });
    if (!ok || !*ok) return ok;
    // Merges into the lists being walked wait until the walk is over.
    std::vector<Json> and_merges;
    if (auto a = f.find("$and"); a != f.end() && a->is_array()) {
      for (auto& element : *a) {
        if (!element.is_object()) continue;
        auto done = Map(element, Where::kAndElement, [&and_merges](Json sel) { and_merges.push_back(std::move(sel)); });
        if (!done || !*done) return done;
        done = InnerLists(element);
        if (!done || !*done) return done;
      }
    }
    std::vector<Json> or_merges;
    if (auto o = f.find("$or"); o != f.end() && o->is_array()) {
      for (auto& alt : *o) {
        if (!alt.is_object()) continue;
        auto done = Map(alt, Where::kAlternative, [&or_merges](Json sel) { or_merges.push_back(std::move(sel)); });
        if (!done || !*done) return done;
      }
    }
    for (auto& sel : and_merges) util::RelateFieldQueryToTableDataQueryDeptAnd(f, std::move(sel));
    for (auto& sel : or_merges) util::RelateFieldQueryToTableDataQueryDeptOr(f, std::move(sel));
    return true;
  }
};

// Whether `key` is selected by a projection: named, or the head of a named dotted path.
bool Selected(const Json& projection, const std::string& key) {
  if (!projection.is_object()) return false;
  if (projection.contains(key)) return true;
  const std::string head = key + ".";
  for (const auto& [k, v] : projection.items()) {
    if (k.starts_with(head)) return true;
  }
  return false;
}

void KeepSelected(Json& doc, const Json& projection, bool keep_departments) {
  if (!doc.is_object()) return;
  for (auto it = doc.begin(); it != doc.end();) {
    if (Selected(projection, it.key()) || (keep_departments && it.key() == "department")) {
      ++it;
    } else {
      it = doc.erase(it);
    }
  }
}

// An entry in its API form holding what the query selected: the projected columns and the related objects with the
// fields they were read with (users with their departments). The form itself writes every member.
void Trim(Json& doc, const Json& projection, const std::map<std::string, Json, std::less<>>& joined) {
  if (!doc.is_object()) return;
  const bool departments = joined.contains("department");
  KeepSelected(doc, projection, departments);
  for (const auto& [relation, fields] : joined) {
    auto it = doc.find(relation);
    if (it == doc.end() || relation == "tableData") continue;
    const bool users = relation == "user" || relation == "confirmUser";
    if (it->is_object()) {
      KeepSelected(*it, fields, users);
      if (users && it->contains("department") && (*it)["department"].is_array()) {
        for (auto& d : (*it)["department"]) KeepSelected(d, Json{{"id", 1}, {"name", 1}}, false);
      }
    } else if (it->is_array()) {
      for (auto& el : *it) KeepSelected(el, fields, false);
    }
  }
}

// Searches over contents go to the names kept for searching; the rest of such a filter is dropped.
void KeepContentSearches(sql::QueryOption& option) {
  Json searched = Json::object();
  bool search = false;
  for (const auto& [k, v] : option.filter.items()) {
    if (k == "type" || k == "user" || k == "time" || k == "userId" || k == "remoteAddr") {
      searched[k] = v;
    } else if (k == "data" || k == "logObj") {
      auto re = v.is_object() ? v.find("$regex") : v.end();
      if (v.is_object() && re != v.end() && re->is_string()) {
        searched[k == "data" ? "dataTmpName" : "objTmpName"] = Json{{"$regex", *re}};
        search = true;
      }
    }
  }
  if (search) option.filter = std::move(searched);
}

// Only the entries that carry the latest time of their value of the "distinct" field, over the whole `table`.
Status KeepLatestOfDistinct(const Ctx& ctx, const LogStore& store, std::string_view project, sql::QueryOption& option,
                            const std::string& table) {
  const std::string field = option.distinct.begin().key();
  sql::QueryOption g;
  g.group_by = Json{{field, ""}};
  g.group_fields = Json{{"time", {{"$max", "time"}}}};
  auto groups = store.QueryGroup(ctx, project, g, table);
  if (!groups) return Fail(groups.error());
  if (!option.filter.is_object()) option.filter = Json::object();
  Json latest = Json::array();
  for (const auto& row : groups->rows) {
    Json m = Json::object();
    auto v = row.find(field);
    if (v != row.end() && !v->is_null() && !(v->is_string() && v->get_ref<const std::string&>().empty())) {
      m[field] = *v;
    }
    if (auto t = row.find("time"); t != row.end()) {
      Json time = *t;
      if (time.is_string()) {
        const std::string text = time.get<std::string>();
        if (auto parsed = util::ConvertStringToTime(util::FormatTimeFormat(text), text, util::Zone::Local())) {
          time = sql::TimeValue(parsed->SysTime());
        }
      }
      m["time"] = std::move(time);
    }
    latest.push_back(std::move(m));
  }
  if (!latest.empty()) util::RelateFieldQueryToTableDataQueryOr(option.filter, std::move(latest));
  return Ok();
}

// Joins that the filter's keys name (one of `prefixes` in a key of the filter, of its "$and" elements and their
// "$or" alternatives, or of its "$or" alternatives) are added to the projection.
void ProjectJoinedKeys(sql::QueryOption& option, const std::vector<std::string>& prefixes) {
  auto mark = [&](const Json& map) {
    if (!map.is_object()) return;
    for (const auto& [k, v] : map.items()) {
      for (const auto& p : prefixes) {
        if (k.find(p) != std::string::npos) {
          option.project[k] = 1;
          break;
        }
      }
    }
  };
  mark(option.filter);
  if (auto a = option.filter.find("$and"); a != option.filter.end() && a->is_array()) {
    for (const auto& element : *a) {
      mark(element);
      if (!element.is_object()) continue;
      for (const auto& [k, v] : element.items()) {
        if (k.find("$or") == std::string::npos || !v.is_array()) continue;
        for (const auto& alt : v) mark(alt);
      }
    }
  }
  if (auto o = option.filter.find("$or"); o != option.filter.end() && o->is_array()) {
    for (const auto& alt : *o) mark(alt);
  }
}

}  // namespace

Result<bool> LogService::SeesAll(const Ctx& ctx, std::string_view project, const std::string& user_id) const {
  if (!reads_.root_user.empty() && user_id == reads_.root_user) return true;
  return user::RootOrAdminOf(reads_.callers, ctx, project, user_id);
}

Result<Json> LogService::Visibility(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                    const std::vector<LogSelector>& selectors) const {
  const auto& users = store_->Deps().users;
  if (!users) return Fail(Unavailable("用户存储未配置"));
  auto user = users->Get(ctx, project, user_id);
  if (!user) return Fail(user.error());
  auto info = reads_.permissions->GetUserInfo(ctx, project, *user);
  if (!info) return Fail(Wrap400Err(info.error(), kCodeLoginInfoRead));
  std::vector<std::string> held;
  if (info->is_object()) {
    auto it = info->find("tableFilterPermission");
    if (it != info->end() && it->is_array()) held = util::InterfaceListToStringList(*it);
  }
  Json list = SelectorList(selectors);
  list.push_back(Json{{"needPermission", held}});
  list.push_back(Json{{"tableData", ""}});
  list.push_back(Json{{"tableData", nullptr}});
  return list;
}

Result<bool> LogService::Rewrite(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                 sql::QueryOption& option, const RewriteSwitches& switches) const {
  if (!option.project.is_object()) option.project = Json::object();
  auto non_empty = [](const Json& j) { return j.is_object() && !j.empty(); };

  if (switches.text_search && non_empty(option.filter)) KeepContentSearches(option);

  if (switches.distinct && non_empty(option.distinct)) {
    if (auto st = KeepLatestOfDistinct(ctx, *store_, project, option, switches.table); !st) return Fail(st.error());
  }

  // What a restricted reader may see.
  auto all = SeesAll(ctx, project, user_id);
  if (!all) return Fail(all.error());
  if (!*all) {
    if (!reads_.permissions) return Fail(Unavailable("权限服务未配置"));
    auto selectors = reads_.permissions->GetFilterIDs(ctx, project, user_id);
    if (!selectors) return Fail(selectors.error());
    if (switches.empty_without_selectors && selectors->empty()) return false;
    auto list = Visibility(ctx, project, user_id, *selectors);
    if (!list) return Fail(list.error());
    if (!option.filter.is_object()) option.filter = Json::object();
    util::RelateFieldQueryToTableDataQueryOr(option.filter, std::move(*list));
  }

  const auto& tables = store_->Deps().tables;
  if (!tables) return Fail(Unavailable("表定义存储未配置"));
  auto dept_tables = tables->GetDeptTypeTable(ctx, project);
  if (!dept_tables) return Fail(dept_tables.error());

  if (!non_empty(option.filter)) {
    option.filter = Json::object();
  } else {
    Rewriter rw{reads_.permissions.get(), ctx, project, option, {}, false};
    rw.dept_keys["departmentId"] = "";
    std::vector<std::string> prefixes(std::begin(kJoinPrefixes), std::end(kJoinPrefixes));
    for (const auto& t : *dept_tables) {
      if (t.id == "department") {
        rw.dept_listed = true;
        rw.dept_keys["departmentId"] = "department";
      } else {
        rw.dept_keys[t.id + "Id"] = t.id;
      }
      prefixes.push_back(t.id + ".");
    }
    ProjectJoinedKeys(option, prefixes);
    auto kept = rw.Run();
    if (!kept) return Fail(kept.error());
    if (!*kept) return false;
    if (switches.drop_log_obj) option.filter.erase("logObj");
  }
  return true;
}

Result<LogList> LogService::Query(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                  sql::QueryOption& option) const {
  auto kept = Rewrite(ctx, project, user_id, option, RewriteSwitches{});
  if (!kept) return Fail(kept.error());
  LogList out;
  if (!*kept) return out;
  if (option.Groups()) {
    auto rows = store_->QueryGroup(ctx, project, option);
    if (!rows) return Fail(rows.error());
    out.total = rows->count;
    out.items = std::move(rows->rows);
    return out;
  }
  auto page = store_->Query(ctx, project, option);
  if (!page) return Fail(page.error());
  out.total = page->count;
  auto forms = Forms(*page, option.project);
  if (!forms) return Fail(forms.error());
  out.items = std::move(*forms);
  return out;
}

Result<std::vector<Json>> LogService::Forms(const LogPage& page, const Json& projection) {
  std::vector<Json> out;
  out.reserve(page.entries.size());
  for (const auto& e : page.entries) {
    entity::LogSchema form;
    if (auto st = form.FromEntity(&e); !st) return Fail(st.error());
    Json doc = form.ToJson();
    Trim(doc, projection, page.joined);
    out.push_back(std::move(doc));
  }
  return out;
}

Result<bool> LogService::MaySee(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                const std::string& id, std::string_view table, bool empty_without_selectors) const {
  auto all = SeesAll(ctx, project, user_id);
  if (!all) return Fail(all.error());
  if (*all) return true;
  if (!reads_.permissions) return Fail(Unavailable("权限服务未配置"));
  auto selectors = reads_.permissions->GetFilterIDs(ctx, project, user_id);
  if (!selectors) return Fail(selectors.error());
  if (selectors->empty() && empty_without_selectors) return false;
  static const sql::TableModel live = entity::Log::Model();
  static const sql::TableModel archive = entity::Log::ArchiveModel();
  const sql::TableModel& model = table == entity::Log::TableName() ? live : archive;
  if (!selectors->empty()) {
    sql::QueryOption q;
    q.filter = Json{{"id", id}, {"$or", SelectorList(*selectors)}};
    q.project = Json{{"id", 1}};
    std::vector<sql::Row> rows;
    auto n = store_->DB().FindFilter(ctx, project, table, q, sql::Dest(rows, &model));
    if (!n) return Fail(n.error());
    if (!rows.empty()) return true;
  }
  auto list = Visibility(ctx, project, user_id, {});
  if (!list) return Fail(list.error());
  sql::QueryOption q;
  q.filter = Json{{"id", id}, {"$or", std::move(*list)}};
  auto n = store_->DB().Count(ctx, project, table, q, &model);
  if (!n) return Fail(n.error());
  return *n > 0;
}

Result<Json> LogService::Get(const Ctx& ctx, std::string_view project, const std::string& user_id,
                             const std::string& id) const {
  auto seen = MaySee(ctx, project, user_id, id, entity::Log::TableName(), false);
  if (!seen) return Fail(seen.error());
  if (!*seen) return Json::object();
  auto entry = store_->Get(ctx, project, id);
  if (!entry) return Fail(entry.error());
  entity::LogSchema form;
  if (auto st = form.FromEntity(&*entry); !st) return Fail(st.error());
  return form.ToJson();
}

}  // namespace core::oplog
