/*
 * Stores and reads users together with their role and department links, which sit in two link
 * tables beside the user table. Reads give either typed entities with linked roles and departments
 * as objects, or JSON documents keyed by department-type table id, which FinishUserDoc completes
 * before they are returned. List reads first split the caller's projection between the user and
 * the attached rows, then gather the page's linked ids and fetch the attached rows with one query
 * per table. CreateWrap and UpdateWrap write a user and its links in one transaction, which
 * HealWrap runs a second time after repairing a missing database, table or column. The client is
 * borrowed through Db(), which turns an absent client into an error.
 */
#include "user/user_store.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "entity/base.h"
#include "entity/dept.h"
#include "entity/role.h"
#include "schema/table_schema_store.h"
#include "sql/client.h"

namespace core::user {
namespace {

// Counts, by-id reads, writes and the schema repair use these names, while ReadRows takes
// T::TableName(). The two sources have to name the same tables, or rows would be written to one
// table and read from another.
constexpr std::string_view kUser = "user";
constexpr std::string_view kUserRole = "user_role";
constexpr std::string_view kUserDept = "user_dept";

// The model is built once per row type, on first use, and lives until the program ends. That is
// why its address can be handed to sql::Dest and sql::Item without anyone owning it.
template <class T>
const sql::TableModel& ModelOf() {
  static const sql::TableModel m = T::Model();
  return m;
}

// Plain comparisons accept negative char values, for which std::isspace would be undefined. Bytes
// of multi-byte UTF-8 characters therefore count as text, not as space.
bool IsSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; }

// An empty view is blank too, because all_of is true for an empty range. CheckName relies on this
// to refuse "" and "  " with one test.
bool Blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) { return IsSpace(ch); });
}

// For column "id" and values a and b this gives {"id": {"$in": ["a", "b"]}}. The callers here test
// for an empty list first and skip the query, so "$in" is not sent with no values.
Json InFilter(std::string_view column, const std::vector<std::string>& values) {
  return Json{{std::string(column), Json{{"$in", values}}}};
}

// Reads rows of a fixed row form.
template <class T>
Result<std::vector<T>> ReadRows(sql::Client& db, const Ctx& ctx, std::string_view project, const sql::QueryOption& q) {
  std::vector<sql::Row> rows;
  // The returned count serves just as the error carrier here. List reads that need the total call
  // FindFilter themselves.
  auto n = db.FindFilter(ctx, project, T::TableName(), q, sql::Dest(rows, &ModelOf<T>()));
  if (!n) return Fail(n.error());
  std::vector<T> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    T t;
    // One row that cannot be converted fails the whole read, so a caller gets either the complete
    // list or an error, not a shortened list.
    if (auto st = t.FromRow(r); !st) return Fail(st.error());
    out.push_back(std::move(t));
  }
  return out;
}

// Without a projection argument q.project stays a null Json. List reads pass the projection they
// split off for the attached rows.
template <class T>
Result<std::vector<T>> ReadWhere(sql::Client& db, const Ctx& ctx, std::string_view project, Json filter,
                                 Json projection = Json()) {
  sql::QueryOption q;
  q.filter = std::move(filter);
  q.project = std::move(projection);
  return ReadRows<T>(db, ctx, project, q);
}

// The prefix rewrite of the list reads: "<name>" or "<name>.<column>" selects the attached rows.
bool TakeAttachedKey(const std::string& key, const Json& value, std::string_view name, Json& rewritten,
                     Json& attached) {
  // The character after the name must be a dot, so with name "roles" the keys "roles" and
  // "roles.code" match while "rolesIds" does not. The size test comes first because
  // key[name.size()] needs that character to exist.
  if (key != name && !(key.size() > name.size() && key.starts_with(name) && key[name.size()] == '.')) return false;
  rewritten[std::string(name)] = 1;
  // The id and name are selected whatever column was asked for. The id is what later joins
  // attached rows to their links, and a non-empty `attached` is how the list reads know that the
  // relation was requested.
  attached["id"] = 1;
  attached["name"] = 1;
  // "roles.code" adds "code" to the attached projection. "roles" and "roles." add nothing beyond
  // id and name, since no column text follows the dot.
  if (key.size() > name.size() + 1) attached[key.substr(name.size() + 1)] = value;
  return true;
}

// Keeps the order of first appearance, which a set would lose: adding a, b, a gives [a, b]. Each
// call searches the whole list, so it suits the id lists of one page or one user.
void AppendUnique(std::vector<std::string>& list, const std::string& v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

// User columns whose stored text is decoded when it holds a JSON object. A new column of that kind
// has to be added here, or documents will carry it as raw text.
const std::vector<std::string>& ObjectColumns() {
  static const std::vector<std::string> k = {"extra",
                                             "custom",
                                             "settings",
                                             "dashboard",
                                             "startTime",
                                             "highSetting",
                                             "pageSetting",
                                             "pwdExpireConfig",
                                             "tableSizeSetting",
                                             "tableFieldsSetting",
                                             "pwdExpireConfigSetting"};
  return k;
}
// The same for columns that hold a JSON array. The two lists are separate because DecodeTextAs
// checks the kind of the parsed value.
const std::vector<std::string>& ListColumns() {
  static const std::vector<std::string> k = {"mainmenu", "permission", "tableSetting", "warningFilter",
                                             "tableDataSetting"};
  return k;
}

// Non-empty JSON text of the wanted kind replaces the text; anything else stays as stored.
void DecodeTextAs(Json& v, bool want_object) {
  // A value that is already decoded is no longer a string and is left alone, so running this twice
  // on one value does no harm.
  if (!v.is_string() || v.get_ref<const std::string&>().empty()) return;
  auto parsed = entity::ParseJsonText(v.get<std::string>());
  if (!parsed) return;
  // The kind must match the column: "{}" in an object column becomes an object, but "[]" there
  // stays the two-character text.
  if (want_object ? parsed->is_object() : parsed->is_array()) v = std::move(*parsed);
}

// Converts each role through RoleSchema, in the order given. No roles give an empty array, and one
// failed conversion fails the whole call.
Result<Json> RoleForms(const std::vector<entity::Role>& roles) {
  Json out = Json::array();
  for (const auto& r : roles) {
    entity::RoleSchema s;
    if (auto st = s.FromEntity(r); !st) return Fail(st.error());
    out.push_back(s.ToJson());
  }
  return out;
}

// HealWrap inspects the error after this wrapping, so the wrapped error must still answer Is() for
// the kind of its cause. Otherwise a missing table would no longer start the repair.
Status TxFailure(const Error& e) { return Fail(Wrap400Err(e, kCodeTxFailed)); }

// The projection of a document-form read: "roles…" keys go to the roles' own projection, "<table>.<column>" keys of a
// department-type table to that table's (each with its id and name); the rest stays the user's.
void SplitUserProjection(sql::QueryOption& option, const std::set<std::string>& dept_ids, Json& role_proj,
                         std::map<std::string, Json>& table_proj) {
  // With dept_ids {"dept"}, the projection {"phone":1, "dept.code":1, "roles":1} leaves
  // {"phone":1, "roles":1} for the user. It puts {"id":1, "name":1, "code":1} in
  // table_proj["dept"] and {"id":1, "name":1} in role_proj. Relations that are not named leave
  // role_proj empty and add no entry to table_proj, which is what QueryV2 tests later.
  if (option.project.is_object()) {
    Json rewritten = Json::object();
    for (const auto& [key, value] : option.project.items()) {
      if (TakeAttachedKey(key, value, "roles", rewritten, role_proj)) continue;
      const auto dot = key.find('.');
      // With no dot, `dot` is npos and substr returns the whole key, so a bare table id is
      // recognised by the same lookup.
      const std::string first = key.substr(0, dot);
      if (dept_ids.contains(first)) {
        Json& p = table_proj[first];
        // operator[] on the map creates a null Json for a table seen for the first time. Later
        // keys of the same table add to the object already there.
        if (!p.is_object()) p = Json::object();
        p["id"] = 1;
        p["name"] = 1;
        if (dot != std::string::npos) {
          if (dot + 1 < key.size()) p[key.substr(dot + 1)] = value;
          continue;  // "<table>.<column>" is no column of "user"
        }
      }
      // Reached by ordinary user columns and also by a bare table id, which stays in the user's
      // projection as well as opening the table's own.
      rewritten[key] = value;
    }
    option.project = std::move(rewritten);
  } else {
    // Any other kind of value becomes an empty object, because the caller sets "id" and "name" on
    // it next and a keyed assignment throws on an array or a string.
    option.project = Json::object();
  }
}

// Every user document gets the records of its department-type tables and (`with_roles`) its roles, in link order,
// and its final form.
void AttachUserRelations(std::vector<Json>& docs,
                         std::vector<std::map<std::string, std::vector<std::string>>>& user_tables,
                         const std::map<std::string, std::map<std::string, Json>>& table_records,
                         const std::vector<std::vector<std::string>>& user_roles,
                         const std::map<std::string, Json>& role_index, bool with_roles) {
  // docs, user_tables and user_roles are parallel: entry i of each belongs to the same user. All
  // must be as long as docs, or the indexing runs past the end.
  for (size_t i = 0; i < docs.size(); ++i) {
    Json& d = docs[i];
    auto id = d.find("id");
    if (id != d.end() && id->is_string()) {
      // The loop follows the requested tables, not the user's links, so a user without links to a
      // table still gets an empty array under that key.
      for (const auto& [t, index] : table_records) {
        Json list = Json::array();
        // operator[] adds an empty list when this user has no entry for the table, which is why
        // user_tables is passed as non-const.
        for (const auto& rid : user_tables[i][t]) {
          // A link whose record was not found is dropped. The record is copied rather than moved,
          // since several users of the page can be linked to the same one.
          if (auto it = index.find(rid); it != index.end()) list.push_back(it->second);
        }
        d[t] = std::move(list);
      }
      if (with_roles) {
        Json list = Json::array();
        for (const auto& rid : user_roles[i]) {
          if (auto it = role_index.find(rid); it != role_index.end()) list.push_back(it->second);
        }
        d["roles"] = std::move(list);
      }
    }
    // Runs outside the id test, so a document without a usable id still has its text columns
    // decoded and its password columns removed.
    FinishUserDoc(d);
  }
}

}  // namespace

// The last step for a user document, after everything else has been attached. It changes the
// document in place and leaves a value that is not an object untouched.
void FinishUserDoc(Json& doc) {
  if (!doc.is_object()) return;
  for (const auto& k : ObjectColumns())
    if (auto it = doc.find(k); it != doc.end()) DecodeTextAs(*it, true);
  for (const auto& k : ListColumns())
    if (auto it = doc.find(k); it != doc.end()) DecodeTextAs(*it, false);
  // Removed for applications as well as for ordinary users. Erasing a key that is absent does
  // nothing.
  doc.erase("oldPwdList");
  auto type = doc.find("type");
  // A type that is missing or not a string counts as an ordinary user, so the password is dropped
  // then too.
  const bool app = type != doc.end() && type->is_string() && type->get_ref<const std::string&>() == "app";
  // An application's password column is its app secret, which administrators must be able to read; an ordinary
  // user's password never leaves the store in document form.
  if (!app) doc.erase("password");
}

// Null pointers are accepted here and reported on use: the client in Db(), the table definitions
// in GetV2 and QueryV2, and the record reader in GetV2 once a department table has to be read.
UserStore::UserStore(std::shared_ptr<sql::Client> db, std::shared_ptr<const schema::TableSchemaStore> tables,
                     std::shared_ptr<const RecordReader> records)
    : db_(std::move(db)), tables_(std::move(tables)), records_(std::move(records)) {}

// The raw pointer is borrowed from db_, so it must not be kept longer than this store. Callers
// test the result before dereferencing it.
Result<sql::Client*> UserStore::Db() const {
  if (!db_) return Fail(KindError(ErrorKind::kUnavailable, "数据库未配置"));
  return db_.get();
}

// ---- reads ----

Status UserStore::CheckName(const Ctx& ctx, std::string_view project, const std::string& id,
                            const std::string& name) const {
  if (Blank(name)) return Fail(New400Response(kCodeNameEmpty, ""));
  auto db = Db();
  if (!db) return Fail(db.error());
  sql::QueryOption q;
  // Leaving out the user's own id lets it keep its name on an update. If user 7 is called Ann,
  // checking (7, Ann) counts 0 and passes, while (8, Ann) counts 1 and fails with kCodeNameTaken.
  q.filter = Json{{"id", Json{{"$ne", id}}}, {"name", name}};
  auto n = (*db)->Count(ctx, project, kUser, q, &ModelOf<entity::User>());
  if (!n) return Fail(n.error());
  if (*n > 0)
    return Fail(New400ErrResponse(kCodeNameTaken, Json{{"name", name}}, fmt::format("名称[{}]已被占用", name)));
  return Ok();
}

// Fills the id lists in link order, but the object lists in the order the database returns the
// rows. An id without a row has no object, so the two lists must not be matched by index. On an
// error the user may be half filled; Get and GetByName then return the error instead of the user.
Status UserStore::AttachLinks(const Ctx& ctx, std::string_view project, entity::User& user) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  auto depts = QueryUserDept(ctx, project, {user.id});
  if (!depts) return Fail(Wrap400Err(depts.error(), kCodeUserDeptRead));
  user.department_ids.clear();
  for (const auto& d : *depts) user.department_ids.push_back(d.dept_id);
  if (!user.department_ids.empty()) {
    auto rows = ReadWhere<entity::Dept>(**db, ctx, project, InFilter("id", user.department_ids));
    if (!rows) return Fail(rows.error());
    user.department.clear();
    for (auto& r : *rows) user.department.push_back(std::make_shared<entity::Dept>(std::move(r)));
  }
  auto roles = QueryUserRole(ctx, project, {user.id});
  if (!roles) return Fail(Wrap400Err(roles.error(), kCodeUserRoleRead));
  user.roles_ids.clear();
  for (const auto& r : *roles) user.roles_ids.push_back(r.role_id);
  if (!user.roles_ids.empty()) {
    auto rows = ReadWhere<entity::Role>(**db, ctx, project, InFilter("id", user.roles_ids));
    if (!rows) return Fail(rows.error());
    user.roles.clear();
    for (auto& r : *rows) user.roles.push_back(std::make_shared<entity::Role>(std::move(r)));
  }
  return Ok();
}

// An unknown id is a success with an empty user, so callers have to test user.id. GetByName, in
// contrast, reports an unknown name as an error.
Result<entity::User> UserStore::Get(const Ctx& ctx, std::string_view project, const std::string& id) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  sql::Row row = sql::Row::object();
  if (auto st = (*db)->FindByID(ctx, project, kUser, id, sql::Dest(row, &ModelOf<entity::User>())); !st) {
    return Fail(st.error());
  }
  entity::User user;
  if (auto st = user.FromRow(row); !st) return Fail(st.error());
  if (user.id.empty()) return user;  // no such user: the empty user, as the by-id read answers it
  if (auto st = AttachLinks(ctx, project, user); !st) return Fail(st.error());
  return user;
}

Result<entity::User> UserStore::GetByName(const Ctx& ctx, std::string_view project, const std::string& name) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  auto rows = ReadWhere<entity::User>(**db, ctx, project, Json{{"name", name}});
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(New400Response(kCodeUserNotFound, "用户不存在，请重新输入"));
  // If several rows share the name, the first one returned is used; the query asks for no order.
  entity::User user = std::move(rows->front());
  if (auto st = AttachLinks(ctx, project, user); !st) return Fail(st.error());
  return user;
}

// Builds the document in steps: the user's row, one array per linked department-type table under
// the table's id, "rolesIds", "roles", and last FinishUserDoc. Table definitions are needed even
// for a user without links, because they are loaded before the links are read.
Result<Json> UserStore::GetV2(const Ctx& ctx, std::string_view project, const std::string& id) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  sql::Row row = sql::Row::object();
  if (auto st = (*db)->FindByID(ctx, project, kUser, id, sql::Dest(row, &ModelOf<entity::User>())); !st) {
    return Fail(st.error());
  }
  entity::User user;
  if (auto st = user.FromRow(row); !st) return Fail(st.error());
  Json doc = user.ToRowJson();

  if (!tables_) return Fail(KindError(ErrorKind::kUnavailable, "表定义存储未配置"));
  auto dept_tables = tables_->GetDeptTypeTable(ctx, project);
  if (!dept_tables) return Fail(dept_tables.error());
  auto links = QueryUserDept(ctx, project, {id});
  if (!links) return Fail(links.error());
  // department ids per table, each once, in link order
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  // A vector of pairs keeps the tables in the order of their first link. Links (t1,a), (t2,b),
  // (t1,a), (t1,c) give t1 with [a, c] and t2 with [b].
  for (const auto& l : *links) {
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& p) { return p.first == l.table_id; });
    if (g == groups.end()) {
      groups.push_back({l.table_id, {}});
      // push_back can move the vector's storage and invalidate g, so the iterator is taken again
      // from the end.
      g = std::prev(groups.end());
    }
    AppendUnique(g->second, l.dept_id);
  }
  for (const auto& [table_id, ids] : groups) {
    auto def = std::find_if(dept_tables->begin(), dept_tables->end(),
                            [&](const entity::TableSchema& t) { return t.id == table_id; });
    if (def == dept_tables->end()) continue;  // no longer a department-type table
    // Tested inside the loop, so a store without a record reader can still serve users who have no
    // links to a current department-type table.
    if (!records_) return Fail(KindError(ErrorKind::kUnavailable, "表记录查询未配置"));
    sql::QueryOption q;
    q.filter = Json{{"id", ids}};
    q.project = Json{{"id", 1}, {"tableSetting", 1}, {"tableDataSetting", 1}, {"users", 1}};
    auto recs = records_->Query(ctx, project, table_id, Json{{"users", "user"}}, *def, q);
    if (!recs) return Fail(recs.error());
    Json list = Json::array();
    for (auto& r : *recs) {
      // These columns may arrive as JSON text. Text that parses to an array is replaced by it;
      // empty text, other kinds and unparsable text stay as they are.
      for (const char* k : {"users", "dataSetting"}) {
        if (!r.is_object()) break;
        auto it = r.find(k);
        if (it == r.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
        auto parsed = entity::ParseJsonText(it->get<std::string>());
        if (parsed && parsed->is_array()) *it = std::move(*parsed);
      }
      list.push_back(std::move(r));
    }
    // The table id becomes a key beside the user's own columns, and the assignment replaces any
    // value already held under that key.
    doc[table_id] = std::move(list);
  }

  auto role_links = QueryUserRole(ctx, project, {id});
  if (!role_links) return Fail(Wrap400Err(role_links.error(), kCodeUserRoleRead));
  std::vector<std::string> role_ids;
  for (const auto& r : *role_links) role_ids.push_back(r.role_id);
  // Written even when empty, whereas "roles" is set below just when links exist. "rolesIds"
  // follows link order, "roles" the order of the role query, so their positions need not agree.
  doc["rolesIds"] = role_ids;
  if (!role_ids.empty()) {
    auto roles = ReadWhere<entity::Role>(**db, ctx, project, InFilter("id", role_ids));
    if (!roles) return Fail(roles.error());
    auto forms = RoleForms(*roles);
    if (!forms) return Fail(forms.error());
    doc["roles"] = std::move(*forms);
  }
  // Has to come before the return on this path too, as it is the step that takes the password out
  // of the row's JSON.
  FinishUserDoc(doc);
  return doc;
}

// Counts all user rows, applications included, since the query options are left at their defaults.
// CurrentAppCount narrows the same count to type "app".
Result<int64_t> UserStore::Count(const Ctx& ctx, std::string_view project) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  return (*db)->Count(ctx, project, kUser, sql::QueryOption{}, &ModelOf<entity::User>());
}

Result<int64_t> UserStore::CurrentAppCount(const Ctx& ctx, std::string_view project) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  sql::QueryOption q;
  q.filter = Json{{"type", "app"}};
  return (*db)->Count(ctx, project, kUser, q, &ModelOf<entity::User>());
}

// Changes the caller's option: its projection is rewritten in place, so it should not be reused as
// if it still held the original keys.
Result<UserStore::Page> UserStore::Query(const Ctx& ctx, std::string_view project, sql::QueryOption& option) const {
  if (auto st = option.CheckDepth(); !st) return Fail(st.error());
  Json role_proj = Json::object();
  Json dept_proj = Json::object();
  if (option.project.is_object()) {
    Json rewritten = Json::object();
    for (const auto& [key, value] : option.project.items()) {
      if (TakeAttachedKey(key, value, "roles", rewritten, role_proj)) continue;
      if (TakeAttachedKey(key, value, "department", rewritten, dept_proj)) continue;
      rewritten[key] = value;
    }
    option.project = std::move(rewritten);
  } else {
    option.project = Json::object();
  }
  // The link lookups below need each row's id, so it is selected even when the caller did not ask
  // for it.
  option.project["id"] = 1;
  option.project["name"] = 1;

  auto db = Db();
  if (!db) return Fail(db.error());
  std::vector<sql::Row> rows;
  auto total = (*db)->FindFilter(ctx, project, kUser, option, sql::Dest(rows, &ModelOf<entity::User>()));
  if (!total) return Fail(total.error());
  Page page;
  page.total = *total;
  for (const auto& r : rows) {
    entity::User u;
    if (auto st = u.FromRow(r); !st) return Fail(st.error());
    page.rows.push_back(std::move(u));
  }

  // Entry i of user_depts and user_roles belongs to page.rows[i]. all_depts and all_roles hold
  // each id once for the whole page, so a department shared by ten users is fetched once.
  std::vector<std::vector<std::string>> user_depts(page.rows.size()), user_roles(page.rows.size());
  std::vector<std::string> all_depts, all_roles;
  for (size_t i = 0; i < page.rows.size(); ++i) {
    const auto& u = page.rows[i];
    if (!dept_proj.empty()) {
      // Links are read user by user, which keeps them grouped without sorting. A page of 20 users
      // with both relations takes 40 link queries, plus the user query and at most two for the
      // attached rows.
      auto links = QueryUserDept(ctx, project, {u.id});
      if (!links) return Fail(Wrap400Err(links.error(), kCodeUserDeptRead));
      for (const auto& l : *links) {
        user_depts[i].push_back(l.dept_id);
        AppendUnique(all_depts, l.dept_id);
      }
    }
    if (!role_proj.empty()) {
      auto links = QueryUserRole(ctx, project, {u.id});
      if (!links) return Fail(Wrap400Err(links.error(), kCodeUserRoleRead));
      for (const auto& l : *links) {
        user_roles[i].push_back(l.role_id);
        AppendUnique(all_roles, l.role_id);
      }
    }
  }
  std::vector<entity::Dept> depts;
  std::vector<entity::Role> roles;
  if (!all_depts.empty()) {
    auto r = ReadWhere<entity::Dept>(**db, ctx, project, InFilter("id", all_depts), dept_proj);
    if (!r) return Fail(r.error());
    depts = std::move(*r);
  }
  if (!all_roles.empty()) {
    auto r = ReadWhere<entity::Role>(**db, ctx, project, InFilter("id", all_roles), role_proj);
    if (!r) return Fail(r.error());
    roles = std::move(*r);
  }
  // Second pass, now that the rows are loaded. Objects follow link order here, links without a row
  // are skipped, and each user gets its own copy, so changing one user's department does not
  // affect another's.
  for (size_t i = 0; i < page.rows.size(); ++i) {
    auto& u = page.rows[i];
    if (!dept_proj.empty()) {
      u.department.clear();
      for (const auto& id : user_depts[i]) {
        auto it = std::find_if(depts.begin(), depts.end(), [&](const entity::Dept& d) { return d.id == id; });
        if (it != depts.end()) u.department.push_back(std::make_shared<entity::Dept>(*it));
      }
    }
    if (!role_proj.empty()) {
      u.roles.clear();
      for (const auto& id : user_roles[i]) {
        auto it = std::find_if(roles.begin(), roles.end(), [&](const entity::Role& r) { return r.id == id; });
        if (it != roles.end()) u.roles.push_back(std::make_shared<entity::Role>(*it));
      }
    }
  }
  return page;
}

// The document counterpart of Query. The relations that can be requested are not fixed: any
// current department-type table id can be a projection key, so the definitions are loaded before
// the projection is split.
Result<UserStore::DocPage> UserStore::QueryV2(const Ctx& ctx, std::string_view project,
                                              sql::QueryOption& option) const {
  if (auto st = option.CheckDepth(); !st) return Fail(st.error());
  if (!tables_) return Fail(KindError(ErrorKind::kUnavailable, "表定义存储未配置"));
  auto dept_tables = tables_->GetDeptTypeTable(ctx, project);
  if (!dept_tables) return Fail(dept_tables.error());
  std::set<std::string> dept_ids;
  for (const auto& t : *dept_tables) dept_ids.insert(t.id);

  Json role_proj = Json::object();
  std::map<std::string, Json> table_proj;  // department-type table id -> projection of its records
  SplitUserProjection(option, dept_ids, role_proj, table_proj);
  option.project["id"] = 1;
  option.project["name"] = 1;

  auto db = Db();
  if (!db) return Fail(db.error());
  std::vector<sql::Row> rows;
  auto total = (*db)->FindFilter(ctx, project, kUser, option, sql::Dest(rows, &ModelOf<entity::User>()));
  if (!total) return Fail(total.error());
  DocPage page;
  page.total = *total;
  for (const auto& r : rows) {
    entity::User u;
    if (auto st = u.FromRow(r); !st) return Fail(st.error());
    page.docs.push_back(u.ToRowJson());
  }

  const size_t n = page.docs.size();
  std::vector<std::map<std::string, std::vector<std::string>>> user_tables(n);
  std::vector<std::vector<std::string>> user_roles(n);
  std::map<std::string, std::vector<std::string>> table_page;
  // Creates an entry for each requested table before any link is seen. Without it, a table that
  // nobody on the page is linked to would be missing from the documents instead of appearing as an
  // empty array.
  for (const auto& [t, p] : table_proj) table_page[t];
  std::vector<std::string> role_page;
  for (size_t i = 0; i < n; ++i) {
    const Json& d = page.docs[i];
    auto id = d.find("id");
    // Skipping leaves empty entries at index i, so the per-user vectors stay aligned with
    // page.docs.
    if (id == d.end() || !id->is_string()) continue;
    const std::string uid = id->get<std::string>();
    if (!table_proj.empty()) {
      // One query returns the user's links to all tables; the loop below picks out those of each
      // requested table.
      auto links = QueryUserDept(ctx, project, {uid});
      if (!links) return Fail(links.error());
      for (const auto& [t, p] : table_proj) {
        auto& mine = user_tables[i][t];
        for (const auto& l : *links) {
          if (l.table_id != t) continue;
          AppendUnique(mine, l.dept_id);
        }
        for (const auto& v : mine) AppendUnique(table_page[t], v);
      }
    }
    if (!role_proj.empty()) {
      auto links = QueryUserRole(ctx, project, {uid});
      if (!links) return Fail(Wrap400Err(links.error(), kCodeUserRoleRead));
      for (const auto& l : *links) {
        user_roles[i].push_back(l.role_id);
        AppendUnique(role_page, l.role_id);
      }
    }
  }

  std::map<std::string, std::map<std::string, Json>> table_records;
  for (const auto& [t, ids] : table_page) {
    // The reference creates the table's entry before the empty test, so a table without ids still
    // reaches AttachUserRelations with an empty index.
    auto& index = table_records[t];
    if (ids.empty()) continue;
    sql::QueryOption q;
    q.filter = InFilter("id", ids);
    q.project = Json{{"id", 1}};
    // Just the column names are taken over. Each is sent as 1, whatever value the caller's
    // projection gave it.
    for (const auto& [k, v] : table_proj[t].items()) q.project[k] = 1;
    std::vector<sql::Row> recs;
    // Read without a model, unlike the user, role and link tables, because the table is chosen at
    // run time and has no entity type here.
    if (auto r = (*db)->FindFilter(ctx, project, t, q, sql::Dest(recs)); !r) return Fail(r.error());
    for (auto& rec : recs) {
      auto rid = rec.find("id");
      if (rid == rec.end() || !rid->is_string()) continue;
      std::string key = rid->get<std::string>();  // before the move: the assignment's right side runs first
      index[key] = std::move(rec);
    }
  }
  // Each role is converted once and then copied into the documents of its users. Indexing by r.id
  // works because TakeAttachedKey put "id" into role_proj.
  std::map<std::string, Json> role_index;
  if (!role_page.empty()) {
    auto roles = ReadWhere<entity::Role>(**db, ctx, project, InFilter("id", role_page), role_proj);
    if (!roles) return Fail(roles.error());
    for (const auto& r : *roles) {
      entity::RoleSchema s;
      if (auto st = s.FromEntity(r); !st) return Fail(st.error());
      role_index[r.id] = s.ToJson();
    }
  }

  // The flag separates "roles not requested", which leaves the key unset here, from "requested but
  // none linked", which gives an empty array.
  AttachUserRelations(page.docs, user_tables, table_records, user_roles, role_index, !role_proj.empty());
  return page;
}

// ---- link reads ----

Result<std::vector<entity::UserDept>> UserStore::QueryUserDept(const Ctx& ctx, std::string_view project,
                                                               const std::vector<std::string>& user_ids) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  // No ids means no links, so the answer is an empty list without a query. The client is tested
  // first, so a store without a database reports that even for an empty list. The other link reads
  // that take ids work the same way.
  if (user_ids.empty()) return std::vector<entity::UserDept>{};
  return ReadWhere<entity::UserDept>(**db, ctx, project, InFilter("userId", user_ids));
}

// The reverse lookup, from departments to users. An empty table_id leaves the table out of the
// filter and matches the department ids in any table; "t1" adds {"tableId": "t1"} beside the id
// condition.
Result<std::vector<entity::UserDept>> UserStore::QueryDeptUser(const Ctx& ctx, std::string_view project,
                                                               const std::string& table_id,
                                                               const std::vector<std::string>& dept_ids) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  if (dept_ids.empty()) return std::vector<entity::UserDept>{};
  Json filter = InFilter("departmentId", dept_ids);
  if (!table_id.empty()) filter["tableId"] = table_id;
  return ReadWhere<entity::UserDept>(**db, ctx, project, std::move(filter));
}

// Reads the whole link table into memory with no filter. QueryRoleAndUserAll does the same for
// role links.
Result<std::vector<entity::UserDept>> UserStore::QueryUserAndDeptAll(const Ctx& ctx, std::string_view project) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  return ReadRows<entity::UserDept>(**db, ctx, project, sql::QueryOption{});
}

Result<std::vector<entity::UserRole>> UserStore::QueryRoleAndUserAll(const Ctx& ctx, std::string_view project) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  return ReadRows<entity::UserRole>(**db, ctx, project, sql::QueryOption{});
}

Result<std::vector<entity::UserRole>> UserStore::QueryRoleUser(const Ctx& ctx, std::string_view project,
                                                               const std::vector<std::string>& role_ids) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  if (role_ids.empty()) return std::vector<entity::UserRole>{};
  return ReadWhere<entity::UserRole>(**db, ctx, project, InFilter("roleId", role_ids));
}

Result<std::vector<entity::UserRole>> UserStore::QueryUserRole(const Ctx& ctx, std::string_view project,
                                                               const std::vector<std::string>& user_ids) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  if (user_ids.empty()) return std::vector<entity::UserRole>{};
  return ReadWhere<entity::UserRole>(**db, ctx, project, InFilter("userId", user_ids));
}

// ---- writes ----

template <class TxFn>
Status UserStore::HealWrap(const Ctx& ctx, std::string_view project, TxFn&& tx) const {
  // The callable can run twice, so it must build its rows afresh from its inputs and leave nothing
  // behind when it fails. The transactions passed in here do this by creating their rows inside
  // the call.
  auto first = tx();
  if (first) return first;
  const Error err = first.error();
  const bool db_missing = Is(err, ErrorKind::kMissingDatabase);
  // Other errors, such as a refused role entry, go back unchanged, since altering the schema could
  // not cure them.
  if (!db_missing && !Is(err, ErrorKind::kMissingTable) && !Is(err, ErrorKind::kMissingColumn)) return first;
  auto db = Db();
  if (!db) return Fail(db.error());
  // PostgreSQL and MySQL report a statement on a missing schema or database as a missing table: the database is
  // created whenever the repair runs (IF NOT EXISTS, so an existing one costs nothing).
  if (auto st = (*db)->CreateDB(ctx, project); !st) return st;
  // All three tables are brought up to date whichever one was missing, because the error kind does
  // not say which. A repair step that fails returns its own error in place of the first one.
  if (auto st = (*db)->UpdateTable(ctx, project, kUser, &ModelOf<entity::User>()); !st) return st;
  if (auto st = (*db)->UpdateTable(ctx, project, kUserDept, &ModelOf<entity::UserDept>()); !st) return st;
  if (auto st = (*db)->UpdateTable(ctx, project, kUserRole, &ModelOf<entity::UserRole>()); !st) return st;
  // The second and last attempt. Its result is returned as it is, so a fault that outlives the
  // repair cannot cause a loop.
  return tx();
}

// The row and the links are written as given: the caller must already have set the user's id and
// put the same id into the links. CreateByTx, by contrast, fills in an empty id.
Status UserStore::CreateWrapTx(const Ctx& ctx, std::string_view project, const entity::User& row,
                               const std::vector<entity::UserRole>& roles,
                               const std::vector<entity::UserDept>& depts) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  auto st = (*db)->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    if (auto n = tx.Create(ctx, project, kUser, sql::Item(row.ToRow(), &ModelOf<entity::User>())); !n) {
      return Fail(n.error());
    }
    // Without links there is no insert at all, so the client is not handed an empty list of rows.
    if (!roles.empty()) {
      std::vector<sql::Row> links;
      for (const auto& r : roles) links.push_back(r.ToRow());
      if (auto n = tx.Create(ctx, project, kUserRole, sql::Item(links, &ModelOf<entity::UserRole>())); !n) {
        // Returning the error from the callback is what makes the transaction fail as a whole, so
        // the user row is not kept without its links.
        return Fail(n.error());
      }
    }
    if (!depts.empty()) {
      std::vector<sql::Row> links;
      for (const auto& d : depts) links.push_back(d.ToRow());
      if (auto n = tx.Create(ctx, project, kUserDept, sql::Item(links, &ModelOf<entity::UserDept>())); !n) {
        return Fail(n.error());
      }
    }
    return Ok();
  });
  if (!st) return TxFailure(st.error());
  return Ok();
}

Status UserStore::CreateWrap(const Ctx& ctx, std::string_view project, const entity::User* row,
                             const std::vector<entity::UserRole>& roles,
                             const std::vector<entity::UserDept>& depts) const {
  // Tested before HealWrap, because the callback dereferences the pointer. The callback captures
  // by reference, which works since HealWrap runs it before returning.
  if (row == nullptr) return Fail(New400Response(kCodeNoRow, ""));
  return HealWrap(ctx, project, [&] { return CreateWrapTx(ctx, project, *row, roles, depts); });
}

// Updates the row, then replaces role links, then department links, then sets null columns, all in
// one transaction. Role links depend on user_doc: a missing or null "roles" leaves them alone, []
// removes them, and a filled list replaces them. Department links depend on dept_changed instead.
Status UserStore::UpdateWrapTx(const Ctx& ctx, std::string_view project, const std::string& id, const entity::User& row,
                               const std::vector<entity::UserDept>& depts, const Json& null_columns, bool dept_changed,
                               const Json& user_doc) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  // The document's id, when it is a non-empty string, names the user in the new role links and in
  // the null-column update. Otherwise the id argument does.
  std::string doc_id = id;
  if (user_doc.is_object()) {
    if (auto it = user_doc.find("id"); it != user_doc.end() && it->is_string() && !it->get<std::string>().empty()) {
      doc_id = it->get<std::string>();
    }
  }
  auto st = (*db)->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    if (auto n = tx.Update(ctx, project, kUser, id, sql::Item(row.ToRow(), &ModelOf<entity::User>())); !n) {
      return Fail(n.error());
    }
    const Json* roles = nullptr;
    if (user_doc.is_object()) {
      // Points into user_doc rather than copying the list, which holds because user_doc outlives
      // the transaction.
      if (auto it = user_doc.find("roles"); it != user_doc.end() && !it->is_null()) roles = &*it;
    }
    if (roles != nullptr) {
      if (!roles->is_array()) return Fail(Errorf("json: roles 不是列表"));
      sql::QueryOption del;
      del.filter = Json{{"userId", id}};
      // The old links go first, so the new list replaces them instead of adding to them. A bad
      // entry found in the loop below fails the transaction, which also undoes this delete.
      if (auto n = tx.DeleteFilter(ctx, project, kUserRole, del); !n) return Fail(n.error());
      std::vector<sql::Row> links;
      for (const auto& r : *roles) {
        // The contains test has to come first: r is const, and operator[] on a const Json does not
        // add a missing key but requires it to exist.
        const Json* rid = r.is_object() && r.contains("id") ? &r["id"] : nullptr;
        if (rid == nullptr || !rid->is_string() || rid->get_ref<const std::string&>().empty()) {
          return Fail(New400Response(kCodeRoleIdEmpty, "角色id为空"));
        }
        entity::UserRole link;
        link.user_id = doc_id;
        link.role_id = rid->get<std::string>();
        links.push_back(link.ToRow());
      }
      if (!links.empty()) {
        if (auto n = tx.Create(ctx, project, kUserRole, sql::Item(links, &ModelOf<entity::UserRole>())); !n) {
          return Fail(n.error());
        }
      }
    }
    // The flag tells "no change" from "no departments left": true with empty depts removes the
    // links, while false ignores depts even when it is filled.
    if (dept_changed) {
      sql::QueryOption del;
      del.filter = Json{{"userId", id}};
      if (auto n = tx.DeleteFilter(ctx, project, kUserDept, del); !n) return Fail(n.error());
      if (!depts.empty()) {
        std::vector<sql::Row> links;
        for (const auto& d : depts) links.push_back(d.ToRow());
        if (auto n = tx.Create(ctx, project, kUserDept, sql::Item(links, &ModelOf<entity::UserDept>())); !n) {
          return Fail(n.error());
        }
      }
    }
    // Runs last, so a column listed here ends up with this value even if the row update above
    // wrote another. It is sent without a model, and its failure gets its own code before
    // TxFailure wraps it.
    if (null_columns.is_object() && !null_columns.empty()) {
      if (auto n = tx.Update(ctx, project, kUser, doc_id, sql::Item(null_columns)); !n) {
        return Fail(Wrap400Err(n.error(), kCodeNullColumns));
      }
    }
    return Ok();
  });
  if (!st) return TxFailure(st.error());
  return Ok();
}

Status UserStore::UpdateWrap(const Ctx& ctx, std::string_view project, const std::string& id, const entity::User* row,
                             const std::vector<entity::UserDept>& depts, const Json& null_columns, bool dept_changed,
                             const Json& user_doc) const {
  if (row == nullptr) return Fail(New400Response(kCodeNoRow, ""));
  return HealWrap(ctx, project,
                  [&] { return UpdateWrapTx(ctx, project, id, *row, depts, null_columns, dept_changed, user_doc); });
}

// For callers that already hold a transaction: it neither opens one nor repairs the schema, and it
// returns the client's error unwrapped.
Status UserStore::CreateByTx(const Ctx& ctx, sql::SimpleClient& tx, std::string_view project, entity::User* row) const {
  if (row == nullptr) return Fail(New400Response(kCodeNoRow, ""));
  // The new id is written to the caller's object, so it can be used afterwards, for example to
  // build links. It stays there even if the insert or the surrounding transaction fails.
  if (row->id.empty()) row->id = entity::NewObjectId();
  if (auto n = tx.Create(ctx, project, kUser, sql::Item(row->ToRow(), &ModelOf<entity::User>())); !n) {
    return Fail(n.error());
  }
  return Ok();
}

// Writes the user row alone, without links and outside HealWrap, so a missing table comes back as
// an error instead of being created. The null test is repeated here so that no transaction is
// opened for nothing.
Status UserStore::Create(const Ctx& ctx, std::string_view project, entity::User* row) const {
  if (row == nullptr) return Fail(New400Response(kCodeNoRow, ""));
  auto db = Db();
  if (!db) return Fail(db.error());
  return (*db)->Transaction(ctx, [&](sql::SimpleClient& tx) { return CreateByTx(ctx, tx, project, row); });
}

}  // namespace core::user
