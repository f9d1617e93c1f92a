#include "auth/role_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "auth/org_common.h"
#include "entity/base.h"
#include "frame/log/log.h"
#include "sql/client.h"

namespace core::auth {
namespace {

const sql::TableModel& RoleModel() {
  static const sql::TableModel m = entity::Role::Model();
  return m;
}
const sql::TableModel& LinkModel() {
  static const sql::TableModel m = entity::UserRole::Model();
  return m;
}
std::string_view kRole() { return entity::Role::TableName(); }
std::string_view kUserRole() { return entity::UserRole::TableName(); }

Status InsertLinks(const Ctx& ctx, sql::SimpleClient& tx, std::string_view project,
                   const std::vector<entity::UserRole>& links) {
  if (links.empty()) return Ok();
  std::vector<sql::Row> rows;
  rows.reserve(links.size());
  for (const auto& l : links) rows.push_back(l.ToRow());
  if (auto n = tx.Create(ctx, project, kUserRole(), sql::Item(rows, &LinkModel())); !n) return Fail(n.error());
  return Ok();
}

Status ReplaceLinks(const Ctx& ctx, sql::SimpleClient& tx, std::string_view project, const std::string& id,
                    const entity::RoleSchema& form) {
  sql::QueryOption del;
  del.filter = Json{{"roleId", id}};
  if (auto n = tx.DeleteFilter(ctx, project, kUserRole(), del); !n) return Fail(n.error());
  auto links = RoleLinks(id, form);
  if (!links) return Fail(links.error());
  return InsertLinks(ctx, tx, project, *links);
}

}  // namespace

Result<std::vector<entity::UserRole>> RoleLinks(const std::string& role_id, const entity::RoleSchema& form) {
  std::vector<entity::UserRole> links;
  for (const auto& member : form.users) {
    if (!member || member->id.empty()) return Fail(New400Response(kCodeMemberIdEmpty, "用户id为空"));
    entity::UserRole link;
    link.user_id = member->id;
    link.role_id = role_id;
    links.push_back(std::move(link));
  }
  return links;
}

RoleStore::RoleStore(std::shared_ptr<sql::Client> db) : db_(std::move(db)) {}

Result<sql::Client*> RoleStore::Db() const {
  if (!db_) return Fail(KindError(ErrorKind::kUnavailable, "数据库未配置"));
  return db_.get();
}

Status RoleStore::CheckName(const Ctx& ctx, std::string_view project, const std::string& id,
                            const std::string& name) const {
  if (IsBlankText(name)) return Fail(New400Response(kCodeNameEmpty, ""));
  auto db = Db();
  if (!db) return Fail(db.error());
  sql::QueryOption q;
  q.filter = Json{{"id", Json{{"$ne", id}}}, {"name", name}};
  auto n = (*db)->Count(ctx, project, kRole(), q, &RoleModel());
  if (!n) return Fail(n.error());
  if (*n > 0) {
    return Fail(New400ErrResponse(kCodeNameTaken, Json{{"name", name}}, fmt::format("名称[{}]已被占用", name)));
  }
  return Ok();
}

Result<RoleStore::Page> RoleStore::Query(const Ctx& ctx, std::string_view project,
                                         const sql::QueryOption& option) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  sql::QueryOption q = option;
  if (!q.project.is_object()) q.project = Json::object();
  // Member keys name no column of "role": they select the members and the member columns.
  Json members = Json::object();
  for (const auto& key : KeysOf(q.project)) {
    if (key == "users" || key.starts_with("users.")) {
      if (key.size() > 6) members[key.substr(6)] = q.project[key];
      q.project.erase(key);
      members["id"] = 1;
      members["name"] = 1;
    }
  }
  q.project["id"] = 1;
  q.project["name"] = 1;
  q.project.erase("uid");
  log::WithContext(ctx).Debug("传入角色参数:{}", q.ToJson().dump());
  std::vector<sql::Row> found;
  auto count = (*db)->FindFilter(ctx, project, kRole(), q, sql::Dest(found, &RoleModel()));
  if (!count) return Fail(count.error());
  log::WithContext(ctx).Debug("查询到的角色数量:{},{},{}", found.size(), project, "role");
  Page page;
  page.count = *count;
  page.rows.reserve(found.size());
  for (const auto& r : found) {
    entity::Role row;
    if (auto st = row.FromRow(r); !st) return Fail(st.error());
    page.rows.push_back(std::move(row));
  }
  if (members.empty()) return page;
  std::vector<std::vector<std::string>> member_ids(page.rows.size());
  std::vector<std::string> all;
  for (size_t i = 0; i < page.rows.size(); ++i) {
    auto links = QueryRoleUserByRole(ctx, project, {page.rows[i].id});
    if (!links) return Fail(Wrap400Err(links.error(), kCodeUserRoleRead));
    for (const auto& l : *links) {
      member_ids[i].push_back(l.user_id);
      all.push_back(l.user_id);
    }
  }
  if (all.empty()) return page;
  auto users = ReadRows<entity::User>(ctx, **db, project, InList("id", all), members);
  if (!users) return Fail(Wrap400Err(users.error(), kCodeOwnerJoin));
  std::map<std::string, entity::Ptr<entity::User>> by_id;
  for (auto& u : *users) {
    std::string id = u.id;
    by_id.emplace(std::move(id), std::make_shared<entity::User>(std::move(u)));
  }
  for (size_t i = 0; i < page.rows.size(); ++i) {
    for (const auto& uid : member_ids[i]) {
      if (auto it = by_id.find(uid); it != by_id.end()) page.rows[i].users.push_back(it->second);
    }
  }
  return page;
}

Result<entity::Role> RoleStore::Get(const Ctx& ctx, std::string_view project, const std::string& id) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  sql::Row found = Json::object();
  if (auto st = (*db)->FindByID(ctx, project, kRole(), id, sql::Dest(found, &RoleModel())); !st) {
    return Fail(st.error());
  }
  entity::Role row;
  if (!found.empty()) {
    if (auto st = row.FromRow(found); !st) return Fail(st.error());
  }
  auto links = QueryRoleUserByRole(ctx, project, {id});
  if (!links) return Fail(links.error());
  for (const auto& l : *links) row.user_ids.push_back(l.user_id);
  if (!row.user_ids.empty()) {
    auto users = ReadRows<entity::User>(ctx, **db, project, InList("id", row.user_ids));
    if (!users) return Fail(users.error());
    for (auto& u : *users) row.users.push_back(std::make_shared<entity::User>(std::move(u)));
  }
  return row;
}

Result<std::vector<entity::UserRole>> RoleStore::QueryRoleUser(const Ctx& ctx, std::string_view project,
                                                               const std::vector<std::string>& user_ids) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  if (user_ids.empty()) return std::vector<entity::UserRole>{};
  return ReadRows<entity::UserRole>(ctx, **db, project, InList("userId", user_ids));
}

Result<std::vector<entity::UserRole>> RoleStore::QueryRoleUserByRole(const Ctx& ctx, std::string_view project,
                                                                     const std::vector<std::string>& role_ids) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  if (role_ids.empty()) return std::vector<entity::UserRole>{};
  return ReadRows<entity::UserRole>(ctx, **db, project, InList("roleId", role_ids));
}

Result<int64_t> RoleStore::RepairDisabled(const Ctx& ctx, std::string_view project) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  sql::QueryOption q;
  q.filter = Json{{"disabled", nullptr}};
  auto n = (*db)->Count(ctx, project, kRole(), q, &RoleModel());
  if (!n) return Fail(n.error());
  if (*n == 0) return 0;
  // A plain map: the false has to be written (a row value would skip it as its type's zero value).
  auto changed = (*db)->UpdateMany(ctx, project, kRole(), q, sql::Item(Json{{"disabled", false}}));
  if (!changed) return Fail(changed.error());
  return *n;
}

template <class TxFn>
Status RoleStore::Repaired(const Ctx& ctx, std::string_view project, TxFn&& attempt) const {
  auto first = attempt();
  if (first) return first;
  if (!NeedsRepair(first.error())) return first;
  auto db = Db();
  if (!db) return Fail(db.error());
  // A statement on a missing schema is reported as a missing table on some servers: the database is created
  // whenever the repair runs (IF NOT EXISTS).
  if (auto st = (*db)->CreateDB(ctx, project); !st) return st;
  if (auto st = (*db)->UpdateTable(ctx, project, kRole(), &RoleModel()); !st) return st;
  if (auto st = (*db)->UpdateTable(ctx, project, kUserRole(), &LinkModel()); !st) return st;
  return attempt();
}

Status RoleStore::CreateWrapTx(const Ctx& ctx, std::string_view project, const entity::Role& row,
                               const std::vector<entity::UserRole>& links) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  auto st = (*db)->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    if (auto n = tx.Create(ctx, project, kRole(), sql::Item(row.ToRow(), &RoleModel())); !n) return Fail(n.error());
    return InsertLinks(ctx, tx, project, links);
  });
  if (!st) return Fail(TxFailed(st.error()));
  return Ok();
}

Status RoleStore::CreateWrap(const Ctx& ctx, std::string_view project, const entity::Role* row,
                             const std::vector<entity::UserRole>& links) const {
  if (row == nullptr) return Fail(New400Response(kCodeNoRow, ""));
  return Repaired(ctx, project, [&] { return CreateWrapTx(ctx, project, *row, links); });
}

Status RoleStore::UpdateWrapTx(const Ctx& ctx, std::string_view project, const std::string& id, const entity::Role& row,
                               const entity::RoleSchema& form, bool users_given) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  entity::Role r = row;
  r.id = id;
  // Booleans sent as false are changes too; the row value leaves them out, so they go as a plain map.
  Json falses = Json::object();
  if (r.disabled && !*r.disabled) falses["disabled"] = false;
  if (r.is_black_list && !*r.is_black_list) falses["isBlackList"] = false;
  auto st = (*db)->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    if (auto n = tx.Update(ctx, project, kRole(), id, sql::Item(r.ToRow(), &RoleModel())); !n) {
      return Fail(n.error());
    }
    if (!falses.empty()) {
      if (auto n = tx.Update(ctx, project, kRole(), id, sql::Item(falses)); !n) return Fail(n.error());
    }
    if (users_given) return ReplaceLinks(ctx, tx, project, id, form);
    return Ok();
  });
  if (!st) return Fail(TxFailed(st.error()));
  return Ok();
}

Status RoleStore::UpdateWrap(const Ctx& ctx, std::string_view project, const std::string& id, const entity::Role* row,
                             const entity::RoleSchema& form, bool users_given) const {
  if (row == nullptr) return Fail(New400Response(kCodeNoRow, ""));
  return Repaired(ctx, project, [&] { return UpdateWrapTx(ctx, project, id, *row, form, users_given); });
}

Status RoleStore::ReplaceTx(const Ctx& ctx, std::string_view project, const entity::Role& row,
                            const entity::RoleSchema& form, bool users_given) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  auto st = (*db)->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    if (auto n = tx.ReplaceOne(ctx, project, kRole(), sql::Item(row.ToRow(), &RoleModel())); !n) {
      return Fail(n.error());
    }
    if (users_given) return ReplaceLinks(ctx, tx, project, row.id, form);
    return Ok();
  });
  if (!st) return Fail(TxFailed(st.error()));
  return Ok();
}

Status RoleStore::AppendPermissionWrap(
    const Ctx& ctx, std::string_view project, const std::string& id,
    const std::function<std::vector<std::string>(const std::vector<std::string>&)>& additions) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  auto attempt = [&]() -> Status {
    auto st = (*db)->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
      // Writing the id onto itself takes the row lock before the list is read.
      if (auto n = tx.Update(ctx, project, kRole(), Json(id), sql::Item(Json{{"id", id}})); !n) return Fail(n.error());
      sql::QueryOption q;
      q.filter = Json{{"id", id}};
      q.project = Json{{"id", 1}, {"permission", 1}};
      std::vector<sql::Row> rows;
      if (auto n = tx.FindMany(ctx, project, kRole(), q, sql::Dest(rows)); !n) return Fail(n.error());
      if (rows.empty()) return Ok();
      std::vector<std::string> current;
      if (auto p = rows.front().find("permission"); p != rows.front().end() && p->is_string() && !p->empty()) {
        auto list = entity::DecodeJson(p->get<std::string>());
        if (!list) return Fail(list.error());
        if (list->is_array()) {
          for (const auto& key : *list) {
            if (key.is_string()) current.push_back(key.get<std::string>());
          }
        }
      }
      bool changed = false;
      for (auto& key : additions(current)) {
        if (std::find(current.begin(), current.end(), key) != current.end()) continue;
        current.push_back(std::move(key));
        changed = true;
      }
      if (!changed) return Ok();
      auto text = entity::EncodeJson(Json(current));
      if (!text) return Fail(text.error());
      if (auto n = tx.Update(ctx, project, kRole(), Json(id), sql::Item(Json{{"permission", *text}})); !n) {
        return Fail(n.error());
      }
      return Ok();
    });
    if (!st) return Fail(TxFailed(st.error()));
    return Ok();
  };
  return Repaired(ctx, project, attempt);
}

Status RoleStore::DeleteTx(const Ctx& ctx, std::string_view project, const std::string& id) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  auto st = (*db)->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    if (auto del = tx.DeleteByID(ctx, project, kRole(), id); !del) return del;
    sql::QueryOption links;
    links.filter = Json{{"roleId", id}};
    if (auto n = tx.DeleteFilter(ctx, project, kUserRole(), links); !n) return Fail(n.error());
    return Ok();
  });
  if (!st) return Fail(TxFailed(st.error()));
  return Ok();
}

Status RoleStore::CreateByTx(const Ctx& ctx, sql::SimpleClient& tx, std::string_view project, entity::Role* row,
                             const std::vector<entity::UserRole>& links) const {
  if (row == nullptr) return Fail(New400Response(kCodeNoRow, ""));
  if (row->id.empty()) row->id = entity::NewObjectId();
  if (auto n = tx.Create(ctx, project, kRole(), sql::Item(row->ToRow(), &RoleModel())); !n) return Fail(n.error());
  return InsertLinks(ctx, tx, project, links);
}

}  // namespace core::auth
