// The users' module file of a backup: each user with his roles and departments (the rows of "user_role" and
// "user_dept", which the user's own columns do not hold), written back through the user service with the
// memberships as the backup holds them.
#include <map>

#include <fmt/format.h>

#include "backup/source_kit.h"
#include "backup/source_list.h"
#include "entity/user.h"
#include "user/module.h"
#include "user/user_service.h"

namespace core::user {
namespace user_backup {

using backup::ModulePage;
using backup::ModuleQuery;
using backup::ModuleWrite;
using backup::TextOf;

Status StatusOf(const WriteResult& r) { return r.status; }

constexpr const char* kRoleLinks = "roleLinks";  // a user's role ids
constexpr const char* kDeptLinks = "deptLinks";  // a user's {"departmentId", "tableId"} rows

// Adds to each user his role ids and department rows.
Status AddUserLinks(const Ctx& ctx, sql::Client& db, const std::string& project, std::vector<Json>& users) {
  using backup::LinkModel;
  const std::vector<std::string> ids = backup::IdsOf(users);
  auto roles =
      backup::LinkRows(ctx, db, project, entity::UserRole::TableName(), LinkModel<entity::UserRole>(), "userId", ids);
  if (!roles) return Fail(roles.error());
  auto depts =
      backup::LinkRows(ctx, db, project, entity::UserDept::TableName(), LinkModel<entity::UserDept>(), "userId", ids);
  if (!depts) return Fail(depts.error());
  std::map<std::string, Json> role_links, dept_links;
  for (const auto& r : *roles) {
    Json& list = role_links[TextOf(r, "userId")];
    if (list.is_null()) list = Json::array();
    list.push_back(TextOf(r, "roleId"));
  }
  for (const auto& r : *depts) {
    Json& list = dept_links[TextOf(r, "userId")];
    if (list.is_null()) list = Json::array();
    list.push_back(Json{{"departmentId", TextOf(r, "departmentId")}, {"tableId", TextOf(r, "tableId")}});
  }
  for (auto& u : users) {
    if (!u.is_object()) continue;
    const std::string id = TextOf(u, "id");
    auto r = role_links.find(id);
    u[kRoleLinks] = r == role_links.end() ? Json::array() : r->second;
    auto d = dept_links.find(id);
    u[kDeptLinks] = d == dept_links.end() ? Json::array() : d->second;
  }
  return Ok();
}

// The rows of one membership table that the item carries, for the user `id`.
std::vector<sql::Row> RoleRows(const std::string& id, const Json& roles) {
  std::vector<sql::Row> rows;
  for (const auto& r : roles) {
    if (r.is_string() && !r.get_ref<const std::string&>().empty()) {
      rows.push_back(entity::UserRole{0, id, r.get<std::string>()}.ToRow());
    }
  }
  return rows;
}
std::vector<sql::Row> DeptRows(const std::string& id, const Json& depts) {
  std::vector<sql::Row> rows;
  for (const auto& d : depts) {
    if (!d.is_object() || TextOf(d, "departmentId").empty()) continue;
    rows.push_back(entity::UserDept{0, id, TextOf(d, "departmentId"), TextOf(d, "tableId")}.ToRow());
  }
  return rows;
}

// The user's memberships as the backup holds them, written over whatever the user's write made.
Status WriteUserLinks(const Ctx& ctx, sql::Client& db, const std::string& project, const std::string& id,
                      const Json& item) {
  using backup::LinkModel;
  if (!item.is_object()) return Ok();
  auto roles = item.find(kRoleLinks);
  auto depts = item.find(kDeptLinks);
  const bool has_roles = roles != item.end() && roles->is_array();
  const bool has_depts = depts != item.end() && depts->is_array();
  if (!has_roles && !has_depts) return Ok();
  const std::vector<sql::Row> role_rows = has_roles ? RoleRows(id, *roles) : std::vector<sql::Row>{};
  const std::vector<sql::Row> dept_rows = has_depts ? DeptRows(id, *depts) : std::vector<sql::Row>{};
  return db.Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    if (has_roles) {
      if (auto st = backup::ReplaceLinkRows(tx, ctx, project, entity::UserRole::TableName(),
                                            LinkModel<entity::UserRole>(), "userId", id, role_rows);
          !st)
        return st;
    }
    if (has_depts) {
      if (auto st = backup::ReplaceLinkRows(tx, ctx, project, entity::UserDept::TableName(),
                                            LinkModel<entity::UserDept>(), "userId", id, dept_rows);
          !st)
        return st;
    }
    return Ok();
  });
}

// A user item as the user service takes it: without the membership keys, which the restore writes itself.
Json WithoutLinks(const Json& item) {
  Json doc = item;
  if (doc.is_object()) {
    doc.erase(kRoleLinks);
    doc.erase(kDeptLinks);
  }
  return doc;
}

// Each user with his roles and departments.
backup::ListFn UserList(std::shared_ptr<const UserService> s, std::shared_ptr<sql::Client> db) {
  return [s = std::move(s), db = std::move(db)](const Ctx& ctx, const ModuleQuery& q) -> Result<ModulePage> {
    sql::QueryOption o = backup::Option(q, backup::Columns<entity::User>());
    auto got = s->Query(ctx, q.project, q.user_id, o);
    if (!got) return Fail(got.error());
    ModulePage page{got->total, backup::Forms(got->users)};
    if (db) {
      if (auto st = AddUserLinks(ctx, *db, q.project, page.items); !st) return Fail(st.error());
    }
    return page;
  };
}

// The password of a backup is in stored form (a hash, or a legacy value): written as it stands, so that every
// restored user signs in with the password he had. The super administrator is never deleted, and his creation from
// the backup meets him still there: the rule leaves him as he is, his memberships as the backup holds them.
backup::WriteFns UserWrites(const std::shared_ptr<const UserService>& s, const std::shared_ptr<sql::Client>& db,
                            const std::string& root) {
  constexpr const char* kService = backup::kServiceRequest;
  backup::WriteFns w;
  w.ids = [s](const Ctx& ctx, const ModuleWrite& m) -> Result<std::vector<std::string>> {
    sql::QueryOption o = backup::IdsOption();
    auto got = s->Query(ctx, m.project, m.user_id, o);
    if (!got) return Fail(got.error());
    return backup::IdsOf(got->users);
  };
  auto links_after = [db, root](const Ctx& ctx, const ModuleWrite& m, const std::string& id, const Json& item,
                                Status written) -> Status {
    if (!written && !(id == root && !root.empty())) return written;
    if (db && !id.empty()) {
      if (auto st = WriteUserLinks(ctx, *db, m.project, id, item); !st) return st;
    }
    if (!written) return Fail(backup::SkippedItem(fmt::format("超级管理员[{}]", id)));
    return written;
  };
  w.create = [s, links_after](const Ctx& ctx, const ModuleWrite& m, const Json& item) -> Status {
    Json doc = WithoutLinks(item);
    Status st = StatusOf(s->Create(ctx, m.project, m.remote_addr, kService, m.user_id, doc, true));
    return links_after(ctx, m, TextOf(doc, "id"), item, std::move(st));
  };
  w.replace = [s, links_after](const Ctx& ctx, const ModuleWrite& m, const std::string& id,
                               const Json& item) -> Status {
    Status st = StatusOf(s->Replace(ctx, m.project, m.remote_addr, kService, id, m.user_id, WithoutLinks(item), true));
    return links_after(ctx, m, id, item, std::move(st));
  };
  w.remove = [s, root](const Ctx& ctx, const ModuleWrite& m, const std::string& id) -> Status {
    if (!root.empty() && id == root) return Fail(backup::SkippedItem(fmt::format("超级管理员[{}]", id)));
    return s->Delete(ctx, m.project, m.remote_addr, kService, id, m.user_id);
  };
  return w;
}

}  // namespace user_backup

void Module::BackupSources(backup::SourceList& sources) {
  if (!service_) return;
  const auto& db = sources.Db();
  // A user whose password expires keeps the deadline he had: the creation would count the period afresh from the
  // restore, giving an old password a new lease.
  sources.Add(backup::FileKey::kUser,
              std::make_shared<backup::FnSource>(
                  user_backup::UserList(service_, db), backup::GetFn{},
                  backup::KeepingStamps(user_backup::UserWrites(service_, db, sources.Context().root_user),
                                        backup::StampsOf<entity::User>(db, {"pwdTimeouttime"}))));
}

}  // namespace core::user
