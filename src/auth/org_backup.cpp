// The departments' and roles' module files of a backup: each with its members (the rows of "user_dept" and
// "user_role"), written back through the department and role services.
#include <map>

#include "auth/dept_service.h"
#include "auth/module.h"
#include "auth/org_common.h"
#include "auth/role_service.h"
#include "backup/source_kit.h"
#include "backup/source_list.h"
#include "entity/dept.h"
#include "entity/permission.h"
#include "entity/role.h"
#include "entity/user.h"

namespace core::auth {
namespace org_backup {

using backup::Decoded;
using backup::ModulePage;
using backup::ModuleQuery;
using backup::ModuleWrite;
using backup::TextOf;

// Handed to every role write as the service argument, next to the empty address; the department
// writes take no such argument.
constexpr const char* kService = backup::kServiceRequest;

// Adds to each role (`key` "roleId") or department (`key` "departmentId", the department module's own rows, whose
// table id is empty) its members as the services take them: "users": [{"id": ...}].
Status AddMembers(const Ctx& ctx, sql::Client& db, const std::string& project, std::vector<Json>& items,
                  std::string_view table, const sql::TableModel& model, const char* key, bool dept_module_only) {
  // One call fetches the links for the ids of the whole page, instead of one call per item.
  auto rows = backup::LinkRows(ctx, db, project, table, model, key, backup::IdsOf(items));
  if (!rows) return Fail(rows.error());
  std::map<std::string, Json> members;
  for (const auto& r : *rows) {
    // With the rows (d1, u1, ""), (d1, u2, "") and (d1, u3, "t1"), department d1 gets u1 and u2;
    // u3 belongs to the table t1 and would otherwise be restored as a member of the department
    // itself.
    if (dept_module_only && !TextOf(r, "tableId").empty()) continue;
    Json& list = members[TextOf(r, key)];
    // The map creates a missing entry as JSON null, so the first member of a key turns it into an
    // array.
    if (list.is_null()) list = Json::array();
    list.push_back(Json{{"id", TextOf(r, "userId")}});
  }
  for (auto& item : items) {
    if (!item.is_object()) continue;
    auto it = members.find(TextOf(item, "id"));
    // An item without members gets an empty array and not a missing key. The write side tells the
    // two apart: an empty list says that there are no members, a missing one says nothing about
    // them.
    item["users"] = it == members.end() ? Json::array() : it->second;
  }
  return Ok();
}

// Each department with its members.
backup::ListFn DeptList(std::shared_ptr<const DeptService> s, std::shared_ptr<sql::Client> db) {
  // The returned function owns the service and the database client through its captures, since it
  // is called after DeptList has returned.
  return [s = std::move(s), db = std::move(db)](const Ctx& ctx, const ModuleQuery& q) -> Result<ModulePage> {
    // Departments are read as the user named in the query, unlike roles, which are read as the
    // root user.
    auto got = s->Query(ctx, q.project, q.user_id, backup::Option(q, backup::Columns<entity::Dept>()));
    if (!got) return Fail(got.error());
    ModulePage page{got->count, backup::Forms(got->items)};
    // Without a database client the items carry no "users" key at all, which doc_of later reads as
    // members not given.
    if (db) {
      if (auto st = AddMembers(ctx, *db, q.project, page.items, entity::UserDept::TableName(),
                               backup::LinkModel<entity::UserDept>(), "departmentId", true);
          !st)
        return Fail(st.error());
    }
    return page;
  };
}

backup::WriteFns DeptWrites(const std::shared_ptr<const DeptService>& s) {
  // Decodes an item and notes whether it states its members. {"users": []} gives true, while a
  // missing key or {"users": null} gives false, so an item written without members can be
  // distinguished from one whose member list is empty.
  auto doc_of = [](const Json& item) -> Result<DeptDoc> {
    auto form = Decoded<entity::DeptSchemaNoStruct>(item);
    if (!form) return Fail(form.error());
    auto users = item.find("users");
    return DeptDoc{std::move(*form), users != item.end() && !users->is_null()};
  };
  backup::WriteFns w;
  w.ids = backup::UserIds(s);
  // Here and in the replace, an item that cannot be decoded fails before the service is called, so
  // nothing of it is written.
  w.create = [s, doc_of](const Ctx& ctx, const ModuleWrite& m, const Json& item) -> Status {
    auto doc = doc_of(item);
    if (!doc) return Fail(doc.error());
    return s->Create(ctx, m.project, *doc);
  };
  w.replace = [s, doc_of](const Ctx& ctx, const ModuleWrite& m, const std::string& id, const Json& item) -> Status {
    auto doc = doc_of(item);
    if (!doc) return Fail(doc.error());
    return s->Replace(ctx, m.project, m.user_id, id, *doc);
  };
  // No department takes the members over: its children move to the top.
  w.remove = [s](const Ctx& ctx, const ModuleWrite& m, const std::string& id) -> Status {
    return s->Delete(ctx, m.project, id, "");
  };
  return w;
}

// Each role with its members, read as the root user.
backup::ListFn RoleList(std::shared_ptr<const RoleService> s, std::string root, std::shared_ptr<sql::Client> db) {
  // root is moved into the closure as its own copy, so later pages do not depend on the string the
  // caller passed.
  return [s = std::move(s), root = std::move(root), db = std::move(db)](const Ctx& ctx,
                                                                        const ModuleQuery& q) -> Result<ModulePage> {
    // Reading as root keeps the content of the backup independent of which user asked for it.
    auto got = s->Query(ctx, q.project, root, backup::Option(q, backup::Columns<entity::Role>()));
    if (!got) return Fail(got.error());
    ModulePage page{got->count, backup::Forms(got->items)};
    if (db) {
      // The last argument is false because every "user_role" row counts as a membership of its
      // role; no table id has to be filtered out.
      if (auto st = AddMembers(ctx, *db, q.project, page.items, entity::UserRole::TableName(),
                               backup::LinkModel<entity::UserRole>(), "roleId", false);
          !st)
        return Fail(st.error());
    }
    return page;
  };
}

// The super-administrator role is never deleted, changed or made again: the rule leaves it as it is.
Status KeptAdminRole(const Status& st, bool admin_role) {
  // Success passes through unchanged; only failures are looked at below.
  if (st) return st;
  const int64_t code = st.error().code;
  // A create knows the role's name and sets admin_role, so any failure for that role becomes a
  // skipped item, whatever its code. Replace and delete pass false and are recognised by the two
  // super-administrator codes. Other failures are returned as they are.
  if (admin_role || code == kCodeSuperAdminChange || code == kCodeSuperAdminDelete) {
    return Fail(backup::SkippedItem(std::string(entity::kSuperAdminRoleName)));
  }
  return st;
}

// The roles are written as the root user from no address.
backup::WriteFns RoleWrites(const std::shared_ptr<const RoleService>& s, const std::string& root) {
  auto doc_of = [](const Json& item) -> Result<RoleDoc> {
    auto form = Decoded<entity::RoleSchema>(item);
    if (!form) return Fail(form.error());
    auto users = item.find("users");
    return RoleDoc{std::move(*form), users != item.end() && !users->is_null()};
  };
  backup::WriteFns w;
  // The existing ids are listed as root, the same user who reads and writes the roles, so that the
  // list matches what the writes can reach.
  w.ids = [s, root](const Ctx& ctx, const ModuleWrite& m) -> Result<std::vector<std::string>> {
    auto got = s->Query(ctx, m.project, root, backup::IdsOption());
    if (!got) return Fail(got.error());
    return backup::IdsOf(got->items);
  };
  w.create = [s, root, doc_of](const Ctx& ctx, const ModuleWrite& m, const Json& item) -> Status {
    auto doc = doc_of(item);
    if (!doc) return Fail(doc.error());
    // Taken from the decoded form, because a role being created is recognised by its name and not
    // by an id.
    const bool admin_role = doc->form.name == entity::kSuperAdminRoleName;
    return KeptAdminRole(s->Create(ctx, m.project, "", kService, root, *doc), admin_role);
  };
  w.replace = [s, root, doc_of](const Ctx& ctx, const ModuleWrite& m, const std::string& id,
                                const Json& item) -> Status {
    auto doc = doc_of(item);
    if (!doc) return Fail(doc.error());
    return KeptAdminRole(s->Replace(ctx, m.project, "", kService, id, root, *doc), false);
  };
  // Only the id is at hand here, so the service's error code is what reveals the administrator
  // role.
  w.remove = [s, root](const Ctx& ctx, const ModuleWrite& m, const std::string& id) -> Status {
    return KeptAdminRole(s->Delete(ctx, m.project, "", kService, id, root), false);
  };
  return w;
}

}  // namespace org_backup

// Registers one source for departments and one for roles, each pairing a list function with its
// write functions. Both use the database client of the source list, not one kept by the module,
// and the closures take their own shared pointers, so they stay valid after this call.
void Module::BackupSources(backup::SourceList& sources) {
  using namespace org_backup;
  const auto& db = sources.Db();
  if (dept_service_) {
    // The empty GetFn means that no function for reading a single item is supplied. The write
    // functions are wrapped by KeepingStamps with the stamps of the same entity type as the list,
    // and the two must stay matched.
    sources.Add(backup::FileKey::kDept,
                std::make_shared<backup::FnSource>(
                    DeptList(dept_service_, db), backup::GetFn{},
                    backup::KeepingStamps(DeptWrites(dept_service_), backup::StampsOf<entity::Dept>(db))));
  }
  if (role_service_) {
    // A reference is enough, since RoleList and RoleWrites each store a copy in their closures.
    const std::string& root = sources.Context().root_user;
    sources.Add(backup::FileKey::kRole,
                std::make_shared<backup::FnSource>(
                    RoleList(role_service_, root, db), backup::GetFn{},
                    backup::KeepingStamps(RoleWrites(role_service_, root), backup::StampsOf<entity::Role>(db))));
  }
}

}  // namespace core::auth
