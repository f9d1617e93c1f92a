/*
 * Reads and writes the department table and the user-department link table, and joins parents and
 * users onto the rows. Each public method first gets the client from Db(), so a store without a
 * database answers with an error instead of crashing. Writes that touch both tables run in one
 * transaction, which keeps a department, its links and its children in step. Create and update go
 * through Repaired, which sets up the database and both tables after a fitting error and tries
 * once more. Cycle checks and cache drops are left to the caller.
 */
#include "auth/dept_store.h"

#include <fmt/format.h>

#include <map>

#include "auth/org_common.h"
#include "entity/tree_walk.h"
#include "sql/client.h"

namespace core::auth {
namespace {

// The three models are function statics: each is built on first use and stays at one address,
// which `Item` and `Dest` are given as a pointer.
const sql::TableModel& DeptModel() {
  static const sql::TableModel m = entity::Dept::Model();
  return m;
}
const sql::TableModel& LinkModel() {
  static const sql::TableModel m = entity::UserDept::Model();
  return m;
}
const sql::TableModel& UserModel() {
  static const sql::TableModel m = entity::User::Model();
  return m;
}
std::string_view kDept() { return entity::Dept::TableName(); }
std::string_view kUserDept() { return entity::UserDept::TableName(); }

// Deletes the department's links and then inserts the new ones. It has to run inside the caller's
// transaction: a member without an id is only found after the delete, and the old links must then
// come back.
Status ReplaceLinks(const Ctx& ctx, sql::SimpleClient& tx, std::string_view project, const std::string& id,
                    const std::vector<entity::Ptr<entity::UserSchema>>& members) {
  sql::QueryOption del;
  del.filter = Json{{"departmentId", id}};
  if (auto n = tx.DeleteFilter(ctx, project, kUserDept(), del); !n) return Fail(n.error());
  auto links = DeptLinks(id, members);
  if (!links) return Fail(links.error());
  // An empty list is valid input and leaves the department without members.
  if (links->empty()) return Ok();
  std::vector<sql::Row> rows;
  for (const auto& l : *links) rows.push_back(l.ToRow());
  if (auto n = tx.Create(ctx, project, kUserDept(), sql::Item(rows, &LinkModel())); !n) return Fail(n.error());
  return Ok();
}

// The row's columns named by the projection, from its JSON form.
Json Projected(const entity::Dept& row, const Json& projection) {
  Json all = row.ToRowJson();
  Json out = Json::object();
  // Only the projection's key names count, not their values. A key that the row does not have is
  // left out, not set to null.
  for (const auto& [k, _] : projection.items()) {
    if (auto it = all.find(k); it != all.end()) out[k] = *it;
  }
  return out;
}

}  // namespace

Result<std::vector<entity::UserDept>> DeptLinks(const std::string& dept_id,
                                                const std::vector<entity::Ptr<entity::UserSchema>>& members) {
  std::vector<entity::UserDept> links;
  for (const auto& m : members) {
    // One null entry or empty id fails the whole list, so a caller never gets links for only some
    // of the members.
    if (!m || m->id.empty()) return Fail(New400Response(kCodeMemberIdEmpty, "用户id为空"));
    entity::UserDept link;
    link.user_id = m->id;
    link.dept_id = dept_id;
    links.push_back(std::move(link));
  }
  return links;
}

DeptStore::DeptStore(std::shared_ptr<sql::Client> db) : db_(std::move(db)) {}

// The pointer is borrowed: the store's shared pointer keeps the client alive, so it must not be
// deleted or kept beyond the store.
Result<sql::Client*> DeptStore::Db() const {
  if (!db_) return Fail(KindError(ErrorKind::kUnavailable, "数据库未配置"));
  return db_.get();
}

Status DeptStore::CheckID(const Ctx& ctx, std::string_view project, const std::string& new_id,
                          const std::string& old_id) const {
  if (IsBlankText(new_id)) return Fail(New400Response(kCodeIdEmpty, ""));
  // Keeping the same id is allowed and needs no query. Without this test the department's own row
  // would be counted and reported as taken.
  if (new_id == old_id) return Ok();
  auto db = Db();
  if (!db) return Fail(db.error());
  sql::QueryOption q;
  q.filter = Json{{"id", new_id}};
  auto n = (*db)->Count(ctx, project, kDept(), q, &DeptModel());
  if (!n) return Fail(n.error());
  if (*n > 0) {
    return Fail(New400ErrResponse(kCodeIdTaken, Json{{"id", new_id}}, fmt::format("编号[{}]已被占用", new_id)));
  }
  return Ok();
}

Status DeptStore::CheckName(const Ctx& ctx, std::string_view project, const std::string& id,
                            const std::string& name) const {
  if (IsBlankText(name)) return Fail(New400Response(kCodeNameEmpty, ""));
  auto db = Db();
  if (!db) return Fail(db.error());
  sql::QueryOption q;
  // Leaves out the department's own row: d1 can be saved again as "Sales", but d2 asking for
  // "Sales" counts one row and is refused. The filter has no parent in it, so a name must be free
  // in the whole table, not just among siblings.
  q.filter = Json{{"id", Json{{"$ne", id}}}, {"name", name}};
  auto n = (*db)->Count(ctx, project, kDept(), q, &DeptModel());
  if (!n) return Fail(n.error());
  if (*n > 0) {
    return Fail(New400ErrResponse(kCodeNameTaken, Json{{"name", name}}, fmt::format("名称[{}]已被占用", name)));
  }
  return Ok();
}

// Builds the full picture of one department: its row, its parent as JSON, the linked user ids and
// the user rows behind them. An empty result for the row is no error; the entity then keeps its
// default values.
Result<entity::Dept> DeptStore::Get(const Ctx& ctx, std::string_view project, const std::string& id) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  sql::Row found = Json::object();
  if (auto st = (*db)->FindByID(ctx, project, kDept(), id, sql::Dest(found, &DeptModel())); !st) {
    return Fail(st.error());
  }
  entity::Dept row;
  if (!found.empty()) {
    if (auto st = row.FromRow(found); !st) return Fail(st.error());
  }
  // A top-level department keeps this empty object as its parent. If a parent id is set but the
  // lookup finds nothing, the parent becomes the JSON of a default department instead.
  row.parent_obj = Json::object();
  if (!row.parent.empty()) {
    sql::Row parent = Json::object();
    if (auto st = (*db)->FindByID(ctx, project, kDept(), row.parent, sql::Dest(parent, &DeptModel())); !st) {
      return Fail(st.error());
    }
    entity::Dept p;
    if (!parent.empty()) {
      if (auto st = p.FromRow(parent); !st) return Fail(st.error());
    }
    row.parent_obj = p.ToRowJson();
  }
  auto links = QueryDeptUserByDept(ctx, project, {id});
  if (!links) return Fail(links.error());
  for (const auto& l : *links) row.user_ids.push_back(l.user_id);
  if (!row.user_ids.empty()) {
    // Read by id from the links, so `users` can be shorter than `user_ids` when a link has no user
    // row.
    auto users = ReadRows<entity::User>(ctx, **db, project, InList("id", row.user_ids));
    if (!users) return Fail(users.error());
    for (auto& u : *users) row.users.push_back(std::make_shared<entity::User>(std::move(u)));
  }
  return row;
}

Result<std::vector<std::string>> DeptStore::GetFilterDeptIDs(const Ctx& ctx, std::string_view project,
                                                             const std::string& user_id) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  sql::Row user = Json::object();
  if (auto st = (*db)->FindByID(ctx, project, entity::User::TableName(), user_id, sql::Dest(user, &UserModel())); !st) {
    return Fail(st.error());
  }
  auto links = QueryDeptUser(ctx, project, {user_id});
  if (!links) return Fail(links.error());
  std::vector<std::string> ids;
  for (const auto& l : *links) ids.push_back(l.dept_id);
  // A user without links gets an empty list, which the service takes as "sees nothing"; there is
  // no tree to walk then.
  if (ids.empty()) return ids;
  return WithDescendants(ctx, project, ids);
}

Result<std::vector<std::string>> DeptStore::WithDescendants(const Ctx& ctx, std::string_view project,
                                                            const std::vector<std::string>& ids) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  return entity::model::RecursionFindAssetByDept(ctx, project, **db, ids);
}

// Adds to the list it is handed and does not clear it. The service's callers put the department
// itself in first and so get it back together with what lies below.
Status DeptStore::Subtree(const Ctx& ctx, std::string_view project, const std::string& id,
                          std::vector<std::string>& list) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  return entity::RecursionFindOps(ctx, list, id, **db, entity::kRelationParent, project, entity::kTableDept);
}

Result<std::vector<entity::UserDept>> DeptStore::QueryDeptUser(const Ctx& ctx, std::string_view project,
                                                               const std::vector<std::string>& user_ids) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  // Without ids there is nothing to look up, so no query is sent. The client is tested first, so a
  // store without a database still reports that for an empty list.
  if (user_ids.empty()) return std::vector<entity::UserDept>{};
  return ReadRows<entity::UserDept>(ctx, **db, project, InList("userId", user_ids));
}

Result<std::vector<entity::UserDept>> DeptStore::QueryDeptUserByDept(const Ctx& ctx, std::string_view project,
                                                                     const std::vector<std::string>& dept_ids) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  if (dept_ids.empty()) return std::vector<entity::UserDept>{};
  return ReadRows<entity::UserDept>(ctx, **db, project, InList("departmentId", dept_ids));
}

// Lists departments in stages: split the projection, read the page, collect parent and member ids,
// read those rows, and attach them. Parents and users are each read once for the whole page, then
// matched by id through maps.
Result<DeptStore::Page> DeptStore::Query(const Ctx& ctx, std::string_view project,
                                         const sql::QueryOption& option) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  sql::QueryOption q = option;
  if (!q.project.is_object()) q.project = Json::object();
  Json parents = Json::object();
  Json members = Json::object();
  for (const auto& key : KeysOf(q.project)) {
    // A copy, because the erase below removes the element while its value is still needed for the
    // parent or member projection.
    const Json value = q.project[key];
    if (key == "parent") {
      parents["id"] = 1;
      parents["name"] = 1;
    } else if (key.starts_with("parent.")) {
      q.project.erase(key);
      parents["id"] = 1;
      parents["name"] = 1;
      // "parent." has seven characters, so "parent.code" asks for the column "code" of the parent
      // rows, next to id and name.
      parents[key.substr(7)] = value;
    } else if (key == "node" || key.starts_with("node.")) {
      q.project.erase(key);
    } else if (key == "users" || key.starts_with("users.")) {
      q.project.erase(key);
      members["id"] = 1;
      members["name"] = 1;
      // Tells the bare key "users" (five characters) from a dotted one: "users.email" adds
      // "email", while "users" adds nothing beyond id and name.
      if (key.size() > 6) members[key.substr(6)] = value;
    }
  }
  // Forced in after the loop, whatever was asked for: the link lookup below needs each row's id.
  // An empty projection thus becomes id and name.
  q.project["id"] = 1;
  q.project["name"] = 1;
  q.project.erase("uid");
  q.project.erase("icon");
  std::vector<sql::Row> found;
  auto count = (*db)->FindFilter(ctx, project, kDept(), q, sql::Dest(found, &DeptModel()));
  if (!count) return Fail(count.error());
  Page page;
  page.count = *count;
  for (const auto& r : found) {
    entity::Dept row;
    if (auto st = row.FromRow(r); !st) return Fail(st.error());
    page.rows.push_back(std::move(row));
  }
  std::vector<std::string> parent_ids;
  // Runs parallel to `page.rows`: entry i holds the user ids of row i. The rows must not be
  // reordered or removed until the last loop has used it.
  std::vector<std::vector<std::string>> member_ids(page.rows.size());
  std::vector<std::string> all_members;
  for (size_t i = 0; i < page.rows.size(); ++i) {
    const auto& row = page.rows[i];
    // Several rows may add the same parent id; the map below still holds one entry for it.
    if (!parents.empty() && !row.parent.empty()) parent_ids.push_back(row.parent);
    if (!members.empty()) {
      auto links = QueryDeptUserByDept(ctx, project, {row.id});
      if (!links) return Fail(Wrap400Err(links.error(), kCodeUserDeptRead));
      for (const auto& l : *links) {
        member_ids[i].push_back(l.user_id);
        all_members.push_back(l.user_id);
      }
    }
  }
  std::map<std::string, Json> parent_rows;
  if (!parent_ids.empty()) {
    auto rows = ReadRows<entity::Dept>(ctx, **db, project, InList("id", parent_ids), parents);
    if (!rows) return Fail(Wrap400Err(rows.error(), kCodeParentsRead));
    // Cut down to the wanted columns, since the full JSON form would also show columns that were
    // not read, with their default values.
    for (const auto& p : *rows) parent_rows.emplace(p.id, Projected(p, parents));
  }
  std::map<std::string, entity::Ptr<entity::User>> users;
  if (!all_members.empty()) {
    auto rows = ReadRows<entity::User>(ctx, **db, project, InList("id", all_members), members);
    if (!rows) return Fail(Wrap400Err(rows.error(), kCodeOwnerJoin));
    for (auto& u : *rows) {
      // Copied out first: the next statement moves from `u`, and C++ does not fix whether the key
      // or the moved user would be evaluated first.
      std::string id = u.id;
      users.emplace(std::move(id), std::make_shared<entity::User>(std::move(u)));
    }
  }
  for (size_t i = 0; i < page.rows.size(); ++i) {
    auto& row = page.rows[i];
    // A top-level row has an empty parent and finds nothing here. A parent or user id without a
    // row is skipped, not reported.
    if (auto it = parent_rows.find(row.parent); it != parent_rows.end()) row.parent_obj = it->second;
    for (const auto& uid : member_ids[i]) {
      // Departments with a common member point to the same user object, so a change made through
      // one row would show in the other.
      if (auto it = users.find(uid); it != users.end()) row.users.push_back(it->second);
    }
  }
  return page;
}

// Runs the write once and, when the error is one that repair can help, creates the database and
// both tables and runs it a second time. The second result is final, so there is no endless retry.
// `attempt` must be repeatable: it may not use up its inputs on the first run.
template <class TxFn>
Status DeptStore::Repaired(const Ctx& ctx, std::string_view project, TxFn&& attempt) const {
  auto first = attempt();
  if (first) return first;
  // The attempts return errors already wrapped by TxFailed, so NeedsRepair must still recognise
  // the cause through that wrapping.
  if (!NeedsRepair(first.error())) return first;
  auto db = Db();
  if (!db) return Fail(db.error());
  if (auto st = (*db)->CreateDB(ctx, project); !st) return st;
  if (auto st = (*db)->UpdateTable(ctx, project, kDept(), &DeptModel()); !st) return st;
  if (auto st = (*db)->UpdateTable(ctx, project, kUserDept(), &LinkModel()); !st) return st;
  return attempt();
}

// Writes the department and its links together, so a failed link insert leaves no department
// without its members.
Status DeptStore::CreateWrapTx(const Ctx& ctx, std::string_view project, const entity::Dept& row,
                               const std::vector<entity::UserDept>& links) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  auto st = (*db)->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    if (auto n = tx.Create(ctx, project, kDept(), sql::Item(row.ToRow(), &DeptModel())); !n) return Fail(n.error());
    if (links.empty()) return Ok();
    std::vector<sql::Row> rows;
    for (const auto& l : links) rows.push_back(l.ToRow());
    if (auto n = tx.Create(ctx, project, kUserDept(), sql::Item(rows, &LinkModel())); !n) return Fail(n.error());
    return Ok();
  });
  if (!st) return Fail(TxFailed(st.error()));
  return Ok();
}

Status DeptStore::CreateWrap(const Ctx& ctx, std::string_view project, const entity::Dept& row,
                             const std::vector<entity::UserDept>& links) const {
  // The lambda only borrows its arguments, which is fine because Repaired calls it before this
  // method returns. UpdateWrap works the same way.
  return Repaired(ctx, project, [&] { return CreateWrapTx(ctx, project, row, links); });
}

Status DeptStore::UpdateWrapTx(const Ctx& ctx, std::string_view project, const std::string& id, const entity::Dept& row,
                               const std::vector<entity::Ptr<entity::UserSchema>>* members) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  entity::Dept r = row;
  // The id argument wins over whatever the row carries, so the update cannot rename the
  // department; ChangeTx does that. `row` is const, hence the copy.
  r.id = id;
  auto st = (*db)->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    if (auto n = tx.Update(ctx, project, kDept(), id, sql::Item(r.ToRow(), &DeptModel())); !n) return Fail(n.error());
    // Null means that the request named no members, and the links stay; a pointer to an empty list
    // clears them.
    if (members) return ReplaceLinks(ctx, tx, project, id, *members);
    return Ok();
  });
  if (!st) return Fail(TxFailed(st.error()));
  return Ok();
}

Status DeptStore::UpdateWrap(const Ctx& ctx, std::string_view project, const std::string& id, const entity::Dept& row,
                             const std::vector<entity::Ptr<entity::UserSchema>>* members) const {
  return Repaired(ctx, project, [&] { return UpdateWrapTx(ctx, project, id, row, members); });
}

// Writes the whole row, unlike UpdateWrapTx, and takes the id from the row itself, so the caller
// must have set the id and any value to be kept, such as the creation time. It does not go through
// Repaired.
Status DeptStore::ReplaceTx(const Ctx& ctx, std::string_view project, const entity::Dept& row,
                            const std::vector<entity::Ptr<entity::UserSchema>>* members) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  auto st = (*db)->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    if (auto n = tx.ReplaceOne(ctx, project, kDept(), sql::Item(row.ToRow(), &DeptModel())); !n) {
      return Fail(n.error());
    }
    if (members) return ReplaceLinks(ctx, tx, project, row.id, *members);
    return Ok();
  });
  if (!st) return Fail(TxFailed(st.error()));
  return Ok();
}

// Renames an id in the three places that hold it. For d1 to d9, the department's own row, the
// links with departmentId d1 and the children with parent d1 all change in one transaction, so
// readers do not find them half moved.
Status DeptStore::ChangeTx(const Ctx& ctx, std::string_view project, const std::string& old_id,
                           const std::string& new_id) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  auto st = (*db)->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    // The item holds the id alone, so the row's other columns are not part of this update.
    if (auto n = tx.Update(ctx, project, kDept(), old_id, sql::Item(Json{{"id", new_id}})); !n) {
      return Fail(n.error());
    }
    sql::QueryOption links;
    links.filter = Json{{"departmentId", old_id}};
    if (auto n = tx.UpdateMany(ctx, project, kUserDept(), links, sql::Item(Json{{"departmentId", new_id}})); !n) {
      return Fail(n.error());
    }
    // The children follow, so that no department is left pointing at an id that no longer exists.
    sql::QueryOption children;
    children.filter = Json{{"parent", old_id}};
    if (auto n = tx.UpdateMany(ctx, project, kDept(), children, sql::Item(Json{{"parent", new_id}})); !n) {
      return Fail(n.error());
    }
    return Ok();
  });
  if (!st) return Fail(TxFailed(st.error()));
  return Ok();
}

// Removes the row and its links and hands the direct children to the replacement; deeper levels
// follow because their own parents do not change. The check that the replacement lies outside the
// deleted subtree is done by the service beforehand, not here.
Status DeptStore::DeleteTx(const Ctx& ctx, std::string_view project, const std::string& id,
                           const std::string& replacement) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  auto st = (*db)->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    if (auto del = tx.DeleteByID(ctx, project, kDept(), id); !del) return del;
    sql::QueryOption links;
    links.filter = Json{{"departmentId", id}};
    if (auto n = tx.DeleteFilter(ctx, project, kUserDept(), links); !n) return Fail(n.error());
    sql::QueryOption children;
    children.filter = Json{{"parent", id}};
    // With an empty replacement the children get an empty parent, which makes them top-level
    // departments.
    if (auto n = tx.UpdateMany(ctx, project, kDept(), children, sql::Item(Json{{"parent", replacement}})); !n) {
      return Fail(n.error());
    }
    return Ok();
  });
  // A failure in any of the three steps arrives here as one status and gets the same wrapping as
  // in the other transactions.
  if (!st) return Fail(TxFailed(st.error()));
  return Ok();
}

}  // namespace core::auth
