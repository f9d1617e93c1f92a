/*
 * Reads and writes the records of refused API calls through the SQL client and joins each record
 * with its user in memory. A list query splits the projection in two, reads the records, then
 * reads their distinct users in a second query and attaches them by id. A single read goes through
 * the user store instead and tolerates a user that cannot be read. Each operation first obtains
 * the client through the same check, so a store without a database answers with an error.
 */
#include "access/api_permission_store.h"

#include <algorithm>
#include <map>

#include "entity/user.h"
#include "sql/client.h"
#include "user/user_store.h"

namespace core::access {
namespace {

// Built on the first call and kept until the program ends, so the pointers to it handed to the
// client stay valid.
const sql::TableModel& Model() {
  static const sql::TableModel m = entity::APIPermission::Model();
  return m;
}

const sql::TableModel& UserModel() {
  static const sql::TableModel m = entity::User::Model();
  return m;
}

// The dot matters: "user" and "user.name" match, while "userId" and "username" do not.
bool IsUserKey(const std::string& key) { return key == "user" || key.starts_with("user."); }

}  // namespace

APIPermissionStore::APIPermissionStore(std::shared_ptr<sql::Client> db, std::shared_ptr<const user::UserStore> users)
    : db_(std::move(db)), users_(std::move(users)) {}

// The pointer is borrowed: the store keeps ownership, and callers use it only within their own
// call.
Result<sql::Client*> APIPermissionStore::Db() const {
  if (!db_) return Fail(KindError(ErrorKind::kUnavailable, "数据库未配置"));
  return db_.get();
}

Result<APIPermissionStore::Page> APIPermissionStore::Query(const Ctx& ctx, std::string_view project,
                                                           const sql::QueryOption& option) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  sql::QueryOption q = option;
  if (!q.project.is_object()) q.project = Json::object();
  // The user columns of the projection are the attached user's: the row itself only carries the user's id.
  Json user_project = Json::object();
  // The keys are collected first because erasing from the projection while iterating over it would
  // invalidate the iteration.
  std::vector<std::string> user_keys;
  for (const auto& [k, _] : q.project.items()) {
    if (IsUserKey(k)) user_keys.push_back(k);
  }
  // Example: {"time": 1, "user.email": 1} leaves {"time": 1, "user": 1} for the record and gives
  // {"id": 1, "name": 1, "email": 1} for the user. The plain key "user" adds no field beyond id
  // and name.
  for (const auto& k : user_keys) {
    Json value = q.project[k];
    q.project.erase(k);
    q.project["user"] = 1;
    user_project["id"] = 1;
    user_project["name"] = 1;
    // "user." is five characters long, so the rest of the key is the field's name; the length test
    // keeps a bare "user." from giving an empty one.
    if (k.size() > 5 && k != "user") user_project[k.substr(5)] = std::move(value);
  }
  q.project["id"] = 1;

  std::vector<sql::Row> found;
  auto count = (*db)->FindFilter(ctx, project, entity::APIPermission::TableName(), q, sql::Dest(found, &Model()));
  if (!count) return Fail(count.error());
  Page page;
  page.count = *count;
  page.rows.reserve(found.size());
  for (const auto& row : found) {
    entity::APIPermission r;
    if (auto st = r.FromRow(row); !st) return Fail(st.error());
    page.rows.push_back(std::move(r));
  }
  // An empty user projection means that no user key was asked for, so the second query is skipped.
  if (user_project.empty()) return page;

  // One read of the users of the whole page, never one per record.
  std::vector<std::string> ids;
  // Each id is listed once, in order of first appearance: records of u1, u2, u1 and one without a
  // user give [u1, u2].
  for (const auto& r : page.rows) {
    if (!r.user_id.empty() && std::find(ids.begin(), ids.end(), r.user_id) == ids.end()) ids.push_back(r.user_id);
  }
  if (ids.empty()) return page;
  sql::QueryOption uq;
  uq.filter = Json{{"id", ids}};
  uq.project = std::move(user_project);
  std::vector<sql::Row> user_rows;
  auto read = (*db)->FindFilter(ctx, project, entity::User::TableName(), uq, sql::Dest(user_rows, &UserModel()));
  // A failed read of the users fails the whole page, unlike the single read in Get.
  if (!read) return Fail(read.error());
  // Users are keyed by id, which is why the user projection has to include "id".
  std::map<std::string, entity::Ptr<entity::User>> by_id;
  for (const auto& ur : user_rows) {
    auto u = std::make_shared<entity::User>();
    if (auto st = u->FromRow(ur); !st) return Fail(st.error());
    by_id.emplace(u->id, std::move(u));
  }
  for (auto& r : page.rows) {
    // A record whose user was not found stays in the page without one attached; records of the
    // same user get the same pointer.
    if (auto it = by_id.find(r.user_id); it != by_id.end()) r.user = it->second;
  }
  return page;
}

Result<entity::APIPermission> APIPermissionStore::Get(const Ctx& ctx, std::string_view project,
                                                      const std::string& id) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  sql::Row found = Json::object();
  if (auto st = (*db)->FindByID(ctx, project, entity::APIPermission::TableName(), id, sql::Dest(found, &Model()));
      !st) {
    return Fail(st.error());
  }
  entity::APIPermission row;
  // No record with this id: the default entity goes back without an error, and callers recognise
  // it by its empty id.
  if (found.empty()) return row;
  if (auto st = row.FromRow(found); !st) return Fail(st.error());
  // A record that names no user gets none attached, not even an empty one.
  if (row.user_id.empty()) return row;
  // The record stays readable when its user cannot be read: an empty user is attached instead.
  auto user = std::make_shared<entity::User>();
  if (users_) {
    if (auto u = users_->Get(ctx, project, row.user_id); u) *user = std::move(*u);
  }
  row.user = std::move(user);
  return row;
}

Status APIPermissionStore::Insert(const Ctx& ctx, std::string_view project, const entity::APIPermission& row) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  auto r = (*db)->Save(ctx, project, entity::APIPermission::TableName(), sql::Item(row.ToRow(), &Model()));
  if (!r) return Fail(r.error());
  return Ok();
}

Status APIPermissionStore::Update(const Ctx& ctx, std::string_view project, const entity::APIPermission& row) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  auto r = (*db)->UpdateModel(ctx, project, entity::APIPermission::TableName(), sql::Item(row.ToRow(), &Model()));
  if (!r) return Fail(r.error());
  return Ok();
}

Status APIPermissionStore::Replace(const Ctx& ctx, std::string_view project, const entity::APIPermission& row) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  auto r = (*db)->ReplaceModel(ctx, project, entity::APIPermission::TableName(), sql::Item(row.ToRow(), &Model()));
  if (!r) return Fail(r.error());
  return Ok();
}

Status APIPermissionStore::Delete(const Ctx& ctx, std::string_view project, const std::string& id) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  return (*db)->DeleteByID(ctx, project, entity::APIPermission::TableName(), id);
}

}  // namespace core::access
