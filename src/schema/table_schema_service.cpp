/*
 * Decides who may see or write a table definition, reads definitions in the shape clients receive,
 * creates them together with their tables, and announces changes. Query and Get first settle
 * visibility, then read twice: a fixed-form read learns the function columns, a dynamic read
 * fetches them, and ShapeDefinition tidies the result. Create validates, fills in defaults,
 * prepares the tables, stores the row and then sends notices whose failure is logged but does not
 * undo the write. MayWrite is a separate call that the HTTP and gRPC faces make before Create. The
 * const methods share deps_, which the constructor completes.
 */
#include "schema/table_schema_service.h"
#include "frame/base/codes.h"

#include <set>

#include <fmt/format.h>

#include "auth/register_tables.h"
#include "entity/base.h"
#include "entity/permission.h"
#include "entity/user.h"
#include "frame/log/log.h"
#include "frame/mq/mq.h"
#include "frame/task/pool.h"
#include "oplog/log_service.h"
#include "schema/definition_rules.h"
#include "schema/service_util.h"
#include "settings/dependencies.h"
#include "sql/value.h"
#include "user/caller_admin.h"
#include "util/checks.h"
#include "util/filter_build.h"
#include "util/record_merge.h"
#include "util/time_util.h"
#include "util/value_util.h"

namespace core::schema {
namespace {

// The members of a definition document that are no function column.
const std::set<std::string>& NamedKeys() {
  // ShapeDefinition drops a member that is neither in this set nor in the document's own
  // "function" list, so a new fixed member has to be added here to reach clients.
  static const std::set<std::string> keys{
      "id",        "icon",       "draft",      "order",      "title",        "schema",
      "catalog",   "creator",    "function",   "i18nProp",   "dashboard",    "showField",
      "createTime", "permission", "dashboardIds", "languageType", "defaultProperties"};
  return keys;
}

// Compares the first ten characters, so "0001-01-01T00:00:00Z" counts as a zero date and the
// shorter "0001-01" does not.
bool IsZeroDate(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() >= 10 && s.compare(0, 10, "0001-01-01") == 0;
}

bool IsEmptyText(const Json& v) { return v.is_string() && v.get_ref<const std::string&>().empty(); }

bool Kept(const Json* kept, const std::string& key) { return kept == nullptr || kept->contains(key); }

// Tells an operator object such as {"$in": ["c1"]} from a plain one such as {"id": "c1"}; just the
// top-level keys are looked at.
bool HasDollarKey(const Json& v) {
  if (!v.is_object()) return false;
  for (const auto& [k, _] : v.items())
    if (k.find('$') != std::string::npos) return true;
  return false;
}

// "catalogId" / "creatorId" of one condition document to "catalog" / "creator".
void RewriteRelated(Json& doc, Json& projection) {
  if (!doc.is_object()) return;
  for (const char* key : {"catalogId", "creatorId"}) {
    auto it = doc.find(key);
    if (it == doc.end()) continue;
    // Cuts the two letters "Id": "catalogId" has nine characters, so the first seven, "catalog",
    // remain. The projection gains the id and the name even when the condition below keeps its old
    // key.
    const std::string base = std::string(key).substr(0, std::string_view(key).size() - 2);
    projection[base + ".id"] = 1;
    projection[base + ".name"] = 1;
    if (it->is_string() || HasDollarKey(*it)) {
      // The value is moved out before the erase, which makes the iterator invalid. A condition
      // already present under the short key is overwritten.
      Json v = std::move(*it);
      doc.erase(key);
      doc[base] = std::move(v);
    }
  }
}

Status RewriteTimes(Json& cond) {
  for (auto& [op, operand] : cond.items()) {
    // Operands that are not text, a list for instance, stay as they are. Text is read in the local
    // time zone with a format derived from the text itself. Replacing a value while iterating is
    // allowed because no key is added or removed.
    if (!operand.is_string()) continue;
    const std::string text = operand.get<std::string>();
    auto t = util::ConvertStringToTime(util::FormatTimeFormat(text), text, util::Zone::Local());
    if (!t) return Fail(Wrap400Err(t.error(), kCodeTimeParse));
    operand = sql::TimeValue(t->SysTime());
  }
  return Ok();
}

// A missing member, a member that is not text and a document that is no object all yield "", so a
// caller cannot tell them from an empty text.
std::string TextMember(const Json& doc, const char* key) {
  if (!doc.is_object()) return {};
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool IsLookupProperty(const Json& v) { return v.is_object() && TextMember(v, "config") == "查找引用"; }

// The pointer leads into schema and is valid just as long as that document lives unchanged. Null
// means there are no properties to walk.
const Json* PropertiesOf(const Json& schema) {
  if (!schema.is_object()) return nullptr;
  auto it = schema.find("properties");
  return it != schema.end() && it->is_object() ? &*it : nullptr;
}

}  // namespace

// Checks types without changing the document, so that Create can refuse a malformed block before
// it touches a table. Absent and null parts pass at each level. For {"device": {"tags": [{"id":
// 5}]}} the answer is "json: cannot unmarshal number into the data point field id".
Status CheckFunctionView(const Json& doc) {
  for (const char* block : {"device", "computed"}) {
    auto b = doc.find(block);
    if (b == doc.end() || b->is_null()) continue;
    if (!b->is_object()) return Fail(Errorf(fmt::format("json: cannot unmarshal {} into the {} block", b->type_name(), block)));
    auto tags = b->find("tags");
    if (tags == b->end() || tags->is_null()) continue;
    if (!tags->is_array()) return Fail(Errorf(fmt::format("json: cannot unmarshal {} into {}.tags", tags->type_name(), block)));
    for (const auto& t : *tags) {
      if (t.is_null()) continue;
      if (!t.is_object()) return Fail(Errorf(fmt::format("json: cannot unmarshal {} into a data point of {}", t.type_name(), block)));
      for (const char* text : {"id", "name"}) {
        auto v = t.find(text);
        if (v != t.end() && !v->is_null() && !v->is_string()) {
          return Fail(Errorf(fmt::format("json: cannot unmarshal {} into the data point field {}", v->type_name(), text)));
        }
      }
      auto s = t.find("showInTableSetting");
      if (s == t.end() || s->is_null()) continue;
      if (!s->is_object()) return Fail(Errorf("json: cannot unmarshal into the data point field showInTableSetting"));
      auto shown = s->find("showInTable");
      if (shown != s->end() && !shown->is_null() && !shown->is_boolean()) {
        return Fail(Errorf("json: cannot unmarshal into the data point field showInTable"));
      }
      auto fs = s->find("fieldSchema");
      if (fs != s->end() && !fs->is_null() && !fs->is_object()) {
        return Fail(Errorf("json: cannot unmarshal into the data point field fieldSchema"));
      }
    }
  }
  return Ok();
}

namespace {

// Returns a reference into doc, or to one shared null value when the block or its tags are absent;
// it must not outlive doc.
const Json& TagsOf(const Json& doc, const char* block) {
  static const Json kNone;
  auto b = doc.find(block);
  if (b == doc.end() || !b->is_object()) return kNone;
  auto t = b->find("tags");
  return t == b->end() ? kNone : *t;
}

// Whatever is neither the adding nor the deleting type counts as "edit".
std::string HandleAction(const std::string& ops_type) {
  if (ops_type == "表增加") return "add";
  if (ops_type == "表删除") return "delete";
  return "edit";
}

}  // namespace

// Reduces a row to its fixed members and the function columns it lists. With kept null no
// projection applies; otherwise a key must be in kept to stay. Example: {"id": "t1", "function":
// "[\"device\",\"warn\"]", "device": "{\"a\":1}", "x": 2} becomes id "t1", function as a real
// list, device {"a": 1} and warn {}, while x is dropped. The function list is read first because
// it decides which other columns are known.
Status ShapeDefinition(Json& doc, const Json* kept) {
  if (!doc.is_object()) return Ok();
  std::set<std::string> functions;
  if (auto it = doc.find("function"); it != doc.end()) {
    if (it->is_null()) {
      doc.erase(it);
    } else {
      if (it->is_string()) {
        const std::string text = it->get<std::string>();
        if (text.empty()) {
          *it = Json::array();
        } else {
          auto parsed = entity::ParseJsonText(text);
          if (!parsed) return Fail(parsed.error());
          bool ok = parsed->is_array();
          // One entry that is not text fails the whole list, and with it the read that asked for
          // the shaping.
          for (const auto& f : ok ? *parsed : Json::array()) ok = ok && f.is_string();
          if (!ok) return Fail(Errorf("json: cannot unmarshal the function list into []string"));
          *it = std::move(*parsed);
        }
      }
      if (it->is_array()) {
        for (const auto& f : *it)
          if (f.is_string()) functions.insert(f.get<std::string>());
      }
    }
  }
  // The keys are copied because the loop erases members, which would invalidate an iterator over
  // doc.
  std::vector<std::string> keys;
  for (const auto& [k, _] : doc.items()) keys.push_back(k);
  for (const auto& k : keys) {
    if (!Kept(kept, k)) {
      doc.erase(k);
      continue;
    }
    Json& v = doc[k];
    if (k == "function") continue;
    if (k == "createTime") {
      // Just the zero date is removed here; a null createTime stays, unlike the other fixed
      // members, which go when null or empty.
      if (IsZeroDate(v)) doc.erase(k);
      continue;
    }
    if (NamedKeys().count(k)) {
      if (v.is_null() || IsEmptyText(v)) {
        doc.erase(k);
        continue;
      }
    } else if (functions.count(k)) {
      if (v.is_string()) {
        const std::string text = v.get<std::string>();
        if (text.empty()) {
          // A function column stored as text is turned back into JSON, with "" read as {}. Text
          // that does not parse to an object or a list stays as text.
          v = Json::object();
        } else if (auto parsed = entity::ParseJsonText(text); parsed && (parsed->is_object() || parsed->is_array())) {
          v = std::move(*parsed);
        }
        // A name taken off the set keeps the value it has now. The names still in it after the
        // loop receive {}, which is how a null or missing column gets its empty object.
        functions.erase(k);
      }
    } else {
      doc.erase(k);
      continue;
    }
    if (IsZeroDate(doc[k])) doc.erase(k);
  }
  for (const auto& f : functions)
    if (Kept(kept, f)) doc[f] = Json::object();
  return Ok();
}

// Changes filter and projection in place: {"catalogId": "c1"} becomes {"catalog": "c1"}, and the
// projection gains "catalog.id" and "catalog.name". Related ids are rewritten at the top level, in
// the entries of "$and", in "$or" lists inside those entries and in a top-level "$or". Time text
// is converted at the top level, inside operator objects.
Status RewriteDefinitionFilter(Json& filter, Json& projection) {
  if (!filter.is_object()) return Ok();
  if (!projection.is_object()) projection = Json::object();
  RewriteRelated(filter, projection);
  for (const char* key : {"createTime", "modifyTime"}) {
    auto it = filter.find(key);
    if (it == filter.end() || !it->is_object()) continue;
    if (auto st = RewriteTimes(*it); !st) return st;
  }
  if (auto it = filter.find("$and"); it != filter.end() && it->is_array()) {
    for (auto& cond : *it) {
      if (!cond.is_object()) continue;
      // Runs before the loop over cond.items(), since it may erase and insert members of cond;
      // inside the loop just the alternatives change.
      RewriteRelated(cond, projection);
      for (auto& [k, v] : cond.items()) {
        if (k.find("$or") == std::string::npos || !v.is_array()) continue;
        for (auto& alt : v) RewriteRelated(alt, projection);
      }
    }
  }
  if (auto it = filter.find("$or"); it != filter.end() && it->is_array()) {
    for (auto& alt : *it) RewriteRelated(alt, projection);
  }
  return Ok();
}

TableSchemaService::TableSchemaService(TableSchemaDeps deps) : deps_(std::move(deps)) {
  deps_.clock = RequireClock(std::move(deps_.clock), "schema::TableSchemaService");
  // The caller view is built over the original callers, the store's database, the caches and the
  // root user. Without a store it is given a null database. The pointer leads into the store,
  // which deps_ holds.
  deps_.callers = user::CallerViewOver(deps_.callers, deps_.store ? &deps_.store->DB() : nullptr, deps_.caches,
                                       deps_.root_user);
}

Result<bool> TableSchemaService::RootOrAdmin(const Ctx& ctx, std::string_view project,
                                             const std::string& user_id) const {
  return user::RootOrAdminOf(deps_.callers, ctx, project, user_id);
}

// Stricter than MayWrite, since being the creator does not count. A lookup that fails returns its
// own error and not a refusal.
Status TableSchemaService::MayCascade(const Ctx& ctx, std::string_view project, const std::string& user_id) const {
  auto admin = RootOrAdmin(ctx, project, user_id);
  if (!admin) return Fail(admin.error());
  return *admin ? Ok() : Fail(errs::NoPerm());
}

Status TableSchemaService::MayWrite(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                    const std::string& id, DefinitionWrite op) const {
  // Who may write definitions at all (no share-link user) is the routes' right, decided before the handler.
  if (op == DefinitionWrite::kCreate) return Ok();
  // From here the order matters: an administrator passes without the definition being read, then
  // the creator is compared, and for a deletion the records are counted last.
  auto admin = RootOrAdmin(ctx, project, user_id);
  if (!admin) return Fail(admin.error());
  if (*admin) return Ok();
  auto stored = deps_.store->Get(ctx, project, id);
  if (!stored) return Fail(stored.error());
  // An unknown id is let through, which leaves the answer about a missing definition to the
  // operation that follows.
  if (stored->id.empty()) return Ok();
  // The first test is needed: with no creator stored, an empty user id would otherwise compare
  // equal and pass as the creator.
  if (stored->creator_id.empty() || stored->creator_id != user_id) return Fail(errs::NoPerm());
  if (op == DefinitionWrite::kChange) return Ok();
  // The creator deletes his own table only while it holds nothing: the records may be other users' work. A
  // definition stored under a system table's id takes none of that table's rows with it.
  if (auth::IsProjectTable(id)) return Ok();
  // The definition's id is also the name of the table that holds its records.
  auto held = deps_.store->DB().Count(ctx, project, id, sql::QueryOption{}, nullptr);
  if (!held) {
    // A table or database that was never made holds no records. Other errors are returned, so a
    // failed count is not taken for an empty table.
    if (Is(held.error(), ErrorKind::kMissingTable) || Is(held.error(), ErrorKind::kMissingDatabase)) return Ok();
    return Fail(held.error());
  }
  if (*held == 0) return Ok();
  // The refusal says why: the same creator may delete it once it is empty, or an administrator may.
  Error refused = errs::NoPerm();
  // Replaces just the message and keeps the rest of the refusal. For table t1 with 3 records it
  // reads "表 t1 中仍有 3 条数据,只有管理员可以删除".
  refused.message = fmt::format("表 {} 中仍有 {} 条数据,只有管理员可以删除", id, *held);
  return Fail(std::move(refused));
}

Result<Json> TableSchemaService::LoginContext(const Ctx& ctx, std::string_view project,
                                              const std::string& user_id) const {
  // Without the permission services nothing tells which tables a plain user was granted: refuse rather than
  // answer as if every table were visible.
  if (!deps_.login) {
    return Fail(KindError(ErrorKind::kUnavailable, "用户登录权限信息不可用,无法判断可见的表"));
  }
  return deps_.login->GetCurrentUserInfo(ctx, project, user_id);
}

// The result true means that the user may see nothing, and the caller must then answer with an
// empty result and run no query. With false the query goes on, either unchanged for root and
// administrators or with q narrowed to the visible ids.
Result<bool> TableSchemaService::FilterPermission(const Ctx& ctx, std::string_view project,
                                                  const std::string& user_id, sql::QueryOption& q) const {
  // The configured root user acts for the services (lookups, device queries) and is checked against nothing.
  if (!deps_.root_user.empty() && user_id == deps_.root_user) return false;
  auto admin = RootOrAdmin(ctx, project, user_id);
  if (!admin) return Fail(admin.error());
  if (*admin) return false;
  auto info = LoginContext(ctx, project, user_id);
  if (!info) return Fail(Wrap400Err(info.error(), kCodeLoginInfoRead));
  auto ids = deps_.store->GetFilterIDs(ctx, project, user_id, *info);
  if (!ids) return Fail(ids.error());
  // An empty list has to stop here: passing it by without a condition would leave the query
  // unrestricted.
  if (ids->empty()) return true;
  if (auto st = util::RelateFieldQueryToIDQuery(q.filter, "and", "$in", *ids); !st) return Fail(st.error());
  return false;
}

// Global rules are an addition to the definitions, so nothing here fails the read: a missing
// service, an undeployed "warning" or a failed query yields an empty list, and the failed query is
// logged.
Json TableSchemaService::FetchRules(const Ctx& ctx, std::string_view project,
                                    const std::vector<std::string>& ids) const {
  Json selected = Json::array();
  if (!deps_.rules || !deps_.dependencies || !settings::ServiceDeployed(*deps_.dependencies, "warning")) {
    return selected;
  }
  Json query{{"project", {{"id", 1}, {"name", 1}, {"settings", 1}, {"type", 1}, {"range", 1}}}};
  auto rules = deps_.rules->QueryRule(ctx, std::string(project), query);
  if (!rules) {
    log::WithContext(ctx).Error("全局规则接口查询错误,{}", rules.error().Text());
    return selected;
  }
  if (!rules->is_array()) return selected;
  const std::set<std::string> wanted(ids.begin(), ids.end());
  for (auto& rule : *rules) {
    if (!rule.is_object()) continue;
    const Json range = rule.value("range", Json());
    if (TextMember(range, "type") != "table") continue;
    auto tags = range.is_object() ? range.find("tags") : range.end();
    if (!range.is_object() || tags == range.end() || !tags->is_array()) continue;
    // A rule such as {"range": {"type": "table", "tags": [{"table": {"id": "t1"}}]}} is selected
    // when t1 is among ids. The flag lets a rule with several matching tags enter the list once.
    bool covers = false;
    for (const auto& tag : *tags) {
      if (tag.is_object() && wanted.count(TextMember(tag.value("table", Json()), "id"))) covers = true;
    }
    if (covers) selected.push_back(rule);
  }
  return selected;
}

Result<QueryResult> TableSchemaService::Query(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                              sql::QueryOption q) const {
  if (auto st = q.CheckDepth(); !st) return Fail(st.error());
  if (!q.project.is_object()) q.project = Json::object();
  // Visibility is settled before the filter is rewritten, so the rewriting below also passes over
  // the condition added for the visible ids.
  auto none = FilterPermission(ctx, project, user_id, q);
  if (!none) return Fail(none.error());
  if (*none) return QueryResult{};
  if (!q.filter.is_object() || q.filter.empty()) {
    q.filter = Json::object();
  } else if (auto st = RewriteDefinitionFilter(q.filter, q.project); !st) {
    return Fail(st.error());
  }
  // This copy is what the client gets, with id and title added; a requested {"icon": 1} keeps id,
  // title and icon. It is taken before "function" is added to the query, so that column is read
  // for internal use and dropped by ShapeDefinition unless it was asked for.
  Json kept = util::DeepCopy(q.project);
  kept["id"] = 1;
  kept["title"] = 1;

  // The fixed-form read only learns which function columns the definitions have.
  q.project["function"] = 1;
  std::vector<entity::Table> rows;
  if (auto n = deps_.store->Query(ctx, project, q, rows); !n) return Fail(n.error());
  std::vector<std::string> all_functions;
  // Removes duplicates and keeps the order of first appearance: rows with ["a", "b"] and ["b",
  // "c"] give a, b, c. The union lets one dynamic read serve definitions with different functions.
  std::set<std::string> seen;
  for (const auto& row : rows) {
    entity::TableSchema def;
    if (auto st = def.FromEntity(row); !st) return Fail(st.error());
    if (!def.function) continue;
    for (const auto& f : *def.function)
      if (seen.insert(f).second) all_functions.push_back(f);
  }
  entity::TableSchema union_def;
  union_def.function = std::move(all_functions);
  // Returns to the client's projection, then asks for "function" again, because ShapeDefinition
  // needs the list in each row to recognise the function columns.
  q.project = kept;
  q.project["function"] = 1;
  QueryResult out;
  auto n = deps_.store->QueryDynamic(ctx, project, union_def, q, out.items);
  if (!n) return Fail(n.error());
  out.count = *n;

  std::vector<std::string> ids;
  for (auto& doc : out.items) {
    if (auto st = ShapeDefinition(doc, &kept); !st) return Fail(st.error());
    if (doc.is_object()) {
      if (auto it = doc.find("id"); it != doc.end() && it->is_string()) ids.push_back(it->get<std::string>());
      doc.erase("statusList");
    }
  }
  Json rules = FetchRules(ctx, project, ids);
  // Merged after the shaping, which would drop a member it does not know.
  if (!rules.empty()) {
    for (auto& doc : out.items) TableSchemaStore::MergeGlobalRuleMulti(doc, rules);
  }
  return out;
}

Result<Json> TableSchemaService::Get(const Ctx& ctx, std::string_view project, const std::string& id,
                                     const std::string& user_id) const {
  // The root user skips the visibility check entirely, administrators after one lookup. Others
  // must have created the table or hold a grant for it.
  if (user_id != deps_.root_user) {
    auto admin = RootOrAdmin(ctx, project, user_id);
    if (!admin) return Fail(admin.error());
    if (!*admin) {
      auto info = LoginContext(ctx, project, user_id);
      if (!info) return Fail(info.error());
      std::vector<std::string> granted;
      if (info->is_object()) granted = util::InterfaceListToStringList(info->value("tableFilterPermission", Json()));
      sql::QueryOption own;
      own.filter = Json{{"id", id}, {"creator", user_id}};
      auto n = deps_.store->Count(ctx, project, own);
      if (!n) return Fail(n.error());
      int64_t visible = *n;
      // The second count is made just for a granted id that is not the user's own, and it still
      // requires the definition to exist. A missing table and an invisible one therefore give a
      // plain user the same {}.
      if (visible == 0 && std::find(granted.begin(), granted.end(), id) != granted.end()) {
        sql::QueryOption any;
        any.filter = Json{{"id", id}};
        auto m = deps_.store->Count(ctx, project, any);
        if (!m) return Fail(m.error());
        visible = *m;
      }
      if (visible == 0) return Json::object();
    }
  }
  // The fixed-form row supplies the function list that the dynamic read needs to select its
  // columns.
  auto row = deps_.store->Get(ctx, project, id);
  if (!row) return Fail(row.error());
  entity::TableSchema def;
  if (auto st = def.FromEntity(*row); !st) return Fail(st.error());
  auto doc = deps_.store->GetDynamic(ctx, project, id, def);
  if (!doc) return Fail(doc.error());
  // The null projection keeps the known members, as a single definition is answered in full.
  if (auto st = ShapeDefinition(*doc, nullptr); !st) return Fail(st.error());
  deps_.store->MergeGlobalRule(ctx, *doc, std::string(project), id);
  return doc;
}

// The creator is already reshaped when the catalog fails, so a caller has to drop doc on an error.
// Create sets the creator first, because this step works on it.
Status TableSchemaService::AddFormatedList(Json& doc) {
  if (auto st = util::FormatObjectToIDListMap(doc, "creator", "id"); !st) return st;
  return util::FormatObjectToIDListMap(doc, "catalog", "id");
}

// Keeps two forms of the definition in step: doc, the JSON that supplies the stored row, and def,
// the typed form that shapes the tables. A value filled in for one, such as the id or the order,
// must be set in the other too. The checks of id, title and types come before the first table is
// changed. Returns the id, either the one sent or a new one.
Result<std::string> TableSchemaService::Create(const Ctx& ctx, std::string_view project,
                                               const std::string& remote_addr, const std::string& request_type,
                                               const std::string& user_id, Json doc) const {
  if (!doc.is_object()) return Fail(Errorf("json: cannot unmarshal " + std::string(doc.type_name()) +
                                           " into the table definition"));
  doc.erase("dashboard");
  if (!doc.contains("function") || doc["function"].is_null()) doc["function"] = Json::array();
  entity::TableSchema def;
  if (auto st = def.FromJson(doc); !st) return Fail(st.error());
  if (auto st = CheckFunctionView(doc); !st) return Fail(st.error());
  if (def.id.empty()) {
    def.id = entity::NewObjectId();
    doc["id"] = def.id;
  }
  // Overrides whatever creator the body names. def was read before this, so its creator is
  // replaced separately further down.
  doc["creator"] = user_id;
  if (auto st = AddFormatedList(doc); !st) return Fail(st.error());

  if (auto st = detail::RefuseSystemTableID(def.id); !st) return Fail(st.error());
  if (auto st = deps_.store->CheckID(ctx, project, def.id, ""); !st) return Fail(st.error());
  if (auto st = deps_.store->CheckTitle(ctx, project, def.id, def.title, def.catalog.get()); !st) {
    return Fail(st.error());
  }

  std::vector<std::string> languages;
  if (def.language_type.is_object()) {
    auto checked = def.language_type.find("checked");
    if (checked != def.language_type.end() && checked->is_boolean() && checked->get<bool>()) {
      languages = util::InterfaceListToStringList(def.language_type.value("languages", Json()));
    }
  }

  // A definition sent without an order goes to the end: the highest stored order is read with a
  // descending sort and limit 1, so 7 gives 8. With no rows, or none in the top row, it starts at
  // 0.
  if (!doc.contains("order") || doc["order"].is_null()) {
    sql::QueryOption top;
    top.limit = 1;
    top.sort = sql::SortMap{{"order", -1}};
    top.project = Json{{"order", 1}};
    std::vector<entity::Table> rows;
    if (auto n = deps_.store->Query(ctx, project, top, rows); !n) return Fail(n.error());
    double order = 0;
    if (!rows.empty() && rows[0].order) order = *rows[0].order + 1;
    doc["order"] = order;
    def.order = order;
  }

  if (def.default_properties.is_object() && !def.default_properties.empty()) {
    // The two null documents stand where an earlier version's values would go; a new definition
    // has none. The sync comes first, so that the merge works on completed defaultProperties.
    SyncShowInTableColumns(TagsOf(doc, "device"), TagsOf(doc, "computed"), Json(), Json(), doc["defaultProperties"],
                           WriteKind::kCreate);
    MergeDefaultProperties(doc, Json(), WriteKind::kCreate);
  }
  if (auto st = FormatSchemaProperties(doc, languages, WriteKind::kCreate); !st) return Fail(st.error());
  // The typed form builds the row types: it takes the documents the rules completed.
  for (auto [key, member] : {std::pair{"schema", &def.schema}, std::pair{"draft", &def.draft},
                             std::pair{"defaultProperties", &def.default_properties}}) {
    if (auto it = doc.find(key); it != doc.end() && it->is_object()) *member = *it;
  }
  def.creator = std::make_shared<entity::UserSchema>();
  def.creator->id = user_id;

  try {
    // The definition's own table comes first, then the shared table_record, then the table of
    // definitions, and the row is written last, when the tables it relies on have been prepared.
    // Each of these steps wraps its error with its own code, which tells where a creation stopped.
    if (auto st = deps_.store->ChangeTableStruct(ctx, project, def.id, def); !st) {
      return Fail(Wrap400Err(st.error(), kCodeDataTable));
    }
    if (auto st = deps_.store->ChangeTableRecordStruct(ctx, project, "table_record", def); !st) {
      return Fail(Wrap400Err(st.error(), kCodeRecordTable));
    }
    if (auto st = deps_.store->ChangeTableStructStruct(ctx, project, def); !st) {
      return Fail(Wrap400Err(st.error(), kCodeDefinitionTable));
    }
    auto row = deps_.store->GetTableStruct(project, doc, def);
    if (!row) return Fail(Wrap400Err(row.error(), kCodeWriteRow));
    auto relations = TableSchemaStore::GetTableRelations(def);
    auto item = row->Item();
    PageIds pages;
    if (!def.dashboard_ids.empty()) pages = def.dashboard_ids;
    if (auto st = deps_.store->CreateWrap(ctx, project, &item, def, pages, relations); !st) return Fail(st.error());
  } catch (const std::exception& e) {
    // A run-time row type that cannot be built or filled must not take the request down with it.
    return Fail(Wrap400Err(Errorf(e.what()), kRowTypeFault));
  }

  // The definition is stored by now, so a notice that cannot be encoded is logged and the id is
  // still returned.
  if (auto st = SendSearchRelateAdd(ctx, project, def.id, doc.value("schema", Json())); !st) {
    log::WithContext(ctx).Warn("表 {} 查找引用通知编码失败,{}", def.id, st.error().Text());
  }
  // WriteTableLog also leads to the flow trigger, so a creation by a service leaves no log entry
  // and starts no flow.
  if (request_type != kRequestTypeService) {
    WriteTableLog(ctx, project, request_type, remote_addr, user_id, "表增加", "表增加", def.id, def.ToJson(),
                  Json::object(), def.title);
  }
  return def.id;
}

// ---- notices and change logs ----

void TableSchemaService::Publish(const Ctx& ctx, const std::vector<std::string>& topic,
                                 const std::string& payload) const {
  // Returns nothing, so callers cannot fail on a lost notice; a missing queue and a failed send
  // both end as warnings.
  if (!deps_.mq) {
    log::WithContext(ctx).Warn("消息队列未配置,{} 通知未发送", topic.empty() ? std::string() : topic[0]);
    return;
  }
  // A notice that does not go out changes nothing of the operation that sent it.
  if (auto st = deps_.mq->Publish(ctx, topic, payload); !st) {
    log::WithContext(ctx).Warn("{} 通知发送失败,{}", topic.empty() ? std::string() : topic[0], st.error().Text());
  }
}

// The payload is a list of the lookup properties' definitions without their keys, and a schema
// without lookups sends nothing. For table t1 in project p1 the topic is searchRelate, add, p1,
// t1.
Status TableSchemaService::SendSearchRelateAdd(const Ctx& ctx, std::string_view project, const std::string& id,
                                               const Json& schema) const {
  const Json* props = PropertiesOf(schema);
  if (props == nullptr) return Ok();
  Json found = Json::array();
  for (const auto& [_, v] : props->items())
    if (IsLookupProperty(v)) found.push_back(v);
  if (found.empty()) return Ok();
  auto payload = entity::EncodeJson(found);
  if (!payload) return Fail(payload.error());
  Publish(ctx, {"searchRelate", "add", std::string(project), id}, *payload);
  return Ok();
}

// Compares the lookup properties of two schemas. With before {a, b, d} and now {a changed, b, c},
// all lookups, "edit" carries the definitions of a and c and "delete" carries the key "d"; the
// unchanged b is left out. If either schema has no properties object, or nothing differs, no
// notice goes out.
Status TableSchemaService::SendSearchRelateChange(const Ctx& ctx, std::string_view project, const std::string& id,
                                                  const Json& new_schema, const Json& old_schema) const {
  const Json* now = PropertiesOf(new_schema);
  const Json* before = PropertiesOf(old_schema);
  Json edit = Json::array();
  Json removed = Json::array();
  if (now != nullptr && before != nullptr) {
    for (const auto& [k, v] : now->items()) {
      if (!IsLookupProperty(v)) continue;
      auto old = before->find(k);
      if (old == before->end()) {
        edit.push_back(v);
        continue;
      }
      auto same = util::IsEqualObject(*old, v);
      if (!same) return Fail(same.error());
      if (!*same) edit.push_back(v);
    }
    for (const auto& [k, v] : before->items())
      if (IsLookupProperty(v) && !now->contains(k)) removed.push_back(k);
  }
  Json notice = Json::object();
  if (!edit.empty()) notice["edit"] = std::move(edit);
  if (!removed.empty()) notice["delete"] = std::move(removed);
  if (notice.empty()) return Ok();
  auto payload = entity::EncodeJson(notice);
  if (!payload) return Fail(payload.error());
  Publish(ctx, {"searchRelate", "change", std::string(project), id}, *payload);
  return Ok();
}

void TableSchemaService::WriteTableLog(const Ctx& ctx, std::string_view project, const std::string& request_type,
                                       const std::string& remote_addr, const std::string& user_id,
                                       const std::string& ops_message, const std::string& ops_type,
                                       const std::string& ops_id, const Json& ops_content, const Json& old_data,
                                       const std::string& title) const {
  // Passes the old state by address; the null passed for a deletion tells WriteLog that there is
  // none, and oldData is then not computed.
  WriteLog(ctx, project, request_type, remote_addr, user_id, ops_message, ops_type, ops_id, ops_content, &old_data, title,
           "流程触发修改数据表");
}

void TableSchemaService::WriteTableDeleteLog(const Ctx& ctx, std::string_view project,
                                             const std::string& request_type, const std::string& remote_addr,
                                             const std::string& user_id, const std::string& ops_message,
                                             const std::string& ops_type, const std::string& ops_id,
                                             const Json& ops_content, const std::string& title) const {
  WriteLog(ctx, project, request_type, remote_addr, user_id, ops_message, ops_type, ops_id, ops_content, nullptr, title,
           "流程触发删除数据表");
}

// Runs in a fixed chain: store the entry, read it back, publish a notice, hand the change to the
// flows. An entry that is not stored or cannot be read back ends the chain, so it starts no flow
// either. A missing queue or a failed send does not, because Publish swallows it. Errors are
// logged and not returned, since the change itself is already done.
void TableSchemaService::WriteLog(const Ctx& ctx, std::string_view project, const std::string& request_type,
                                  const std::string& remote_addr,
                                  const std::string& user_id, const std::string& ops_message,
                                  const std::string& ops_type, const std::string& ops_id, const Json& ops_content,
                                  const Json* old_data, const std::string& title, const char* flow_module) const {
  auto lg = log::WithContext(ctx);
  if (!deps_.log) {
    lg.Warn("操作日志未配置,表 {} 的日志未记录", ops_id);
    return;
  }
  entity::LogSchema entry;
  entry.id = entity::NewObjectId();
  entry.remote_addr = remote_addr;
  entry.message = ops_message;
  entry.type = ops_type;
  entry.data = ops_content.is_null() ? Json() : ops_content;
  if (old_data != nullptr) entry.old_data = *old_data;
  entry.table = std::make_shared<entity::TableSchema>();
  entry.table->id = ops_id;
  entry.user = std::make_shared<entity::UserSchema>();
  entry.user->id = user_id;
  // The new title wins when it is text; an update that clears it still names the table by the old one.
  std::string tmp_name;
  if (old_data != nullptr) tmp_name = TextMember(*old_data, "title");
  if (std::string t = TextMember(entry.data, "title"); !t.empty()) tmp_name = t;
  entry.data_tmp_name = tmp_name;
  entry.obj_tmp_name = tmp_name;
  // The log writer applies the project's limit, level and save rule; a declined entry is not found again below.
  if (auto st = deps_.log->Create(ctx, project, remote_addr, user_id, entry); !st) {
    lg.Error("表 {} 的操作日志写入失败,{}", ops_id, st.error().Text());
    return;
  }
  auto stored = deps_.log->Get(ctx, project, entry.id);
  if (!stored) {
    // The save rule may have declined the entry: then there is nothing to announce.
    lg.Debug("操作日志 {} 未存储或无法读取,不发送通知,{}", entry.id, stored.error().Text());
    return;
  }
  entity::LogSchema read_back;
  if (auto st = read_back.FromEntity(*stored); !st) {
    lg.Error("操作日志 {} 转换失败,{}", entry.id, st.error().Text());
    return;
  }
  Json notice = read_back.ToJson();
  if (old_data != nullptr) {
    // The notice carries the result of comparing the old data with the new; if that comparison
    // fails, the whole old document goes out instead.
    auto changed = util::GenerateTotalMatchOldData(*old_data, entry.data);
    notice["oldData"] = changed ? *changed : *old_data;
  }
  notice["logHandleType"] = "table";
  notice["logHandleAction"] = HandleAction(ops_type);
  auto payload = entity::EncodeJson(notice);
  if (!payload) {
    lg.Error("操作日志 {} 通知编码失败,{}", entry.id, payload.error().Text());
    return;
  }
  Publish(ctx, {"logHandle", std::string(project), entry.id}, *payload);

  // Built from the entry in memory and not from the notice, so it keeps the full old data. "table"
  // is set to the plain id.
  Json flow_doc = entry.ToJson();
  flow_doc["time"] = sql::NowText(*deps_.clock);
  flow_doc["table"] = ops_id;
  flow_doc["tableTitle"] = title;
  // No flows configured is a normal setup and logged as debug; flows without a pool to run them is
  // an error.
  if (!deps_.flows) {
    lg.Debug("未配置流程触发,表 {} 的{}不触发流程", ops_id, ops_type);
    return;
  }
  if (!deps_.pool) {
    lg.Error("任务池未配置,表 {} 的{}不触发流程", ops_id, ops_type);
    return;
  }
  Ctx from = NewTaskCtx(ctx);
  from.project_id = std::string(project);
  from.module = flow_module;
  // The flows outlive the request: they run on the pool with a context of their own and own their document.
  auto submitted = deps_.pool->Submit(
      from, [flows = deps_.flows, p = std::string(project), request_type, user_id, flow_doc](const Ctx& task_ctx) {
        // The strings, the document and the shared pointer are captured by value, because the task
        // may run after this call has returned and its reference parameters are gone. A failure in
        // the flow reaches the log and not the user.
        if (auto st = flows->TriggerTableModifyFlow(task_ctx, p, request_type, user_id, flow_doc); !st) {
          log::WithContext(task_ctx).Error("表修改 {} 触发流程失败,{}", flow_doc.dump(), st.error().Text());
        }
      });
  if (!submitted) lg.Error("表 {} 的流程触发未能提交,{}", ops_id, submitted.error().Text());
}

}  // namespace core::schema
