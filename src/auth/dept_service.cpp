/*
 * Applies the department rules on top of the store, which does the reading and writing. A write
 * first runs its checks (free id, free name, no parent cycle), then makes one store call, and
 * then, except for a create, drops the cached entry. A read first works out the caller's scope and
 * is narrowed by it before the store is asked. Filter keys that are not department columns are
 * turned into conditions on the id or parent before the store sees them. The service itself holds
 * only its dependencies, so its methods share no state between calls.
 */
#include "auth/dept_service.h"

#include <algorithm>
#include <set>

#include "auth/dept_store.h"
#include "auth/org_common.h"
#include "cache/caches.h"
#include "cache/department.h"
#include "entity/base.h"
#include "entity/permission.h"
#include "entity/table.h"
#include "sql/client.h"
#include "user/caller_admin.h"
#include "user/filter_visitor.h"
#include "util/filter_build.h"
#include "util/value_util.h"

namespace core::auth {
namespace {

// Keeps the first occurrence of each id in its original order: [b, a, b] gives [b, a]. The set
// only remembers what was seen; returning it instead would sort the ids.
std::vector<std::string> Distinct(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& id : ids) {
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

bool Contains(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// The id of a parent object ({"id": "..."}), when it names one as text.
std::optional<std::string> ParentIdOf(const Json& parent) {
  if (!parent.is_object()) return std::nullopt;
  auto it = parent.find("id");
  // A missing id, or one that is not text, counts as naming no parent, and CheckParent then has
  // nothing to test.
  if (it == parent.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

DeptService::DeptService(DeptServiceDeps deps) : d_(std::move(deps)) {
  // Works on the members of `d_`, because `deps` has already been moved from when the body runs.
  // Scope relies on `callers` being filled here.
  d_.callers = user::CallerViewOr(d_.callers, d_.db, d_.caches, d_.root_user);
}

// Needs both the caches and redis; with either one missing it does nothing. The result is
// discarded on purpose, so a cache problem cannot fail a write that the database has accepted.
void DeptService::DropCache(const Ctx& ctx, std::string_view project, const std::string& id) const {
  // A failed drop only costs a later reload of the entry.
  if (d_.caches && d_.redis) {
    (void)cache::department::TriggerDelete(ctx, *d_.caches, *d_.redis, std::string(project), id);
  }
}

Status DeptService::Create(const Ctx& ctx, std::string_view project, DeptDoc& doc) const {
  auto& form = doc.form;
  // Filled in before the checks and into the caller's own document, so the links and the row below
  // carry the same id and the caller can read it afterwards.
  if (form.id.empty()) form.id = entity::NewObjectId();
  // The empty old id says there is no present id to keep, so any row already holding this id
  // refuses the create.
  if (auto st = d_.store->CheckID(ctx, project, form.id, ""); !st) return Fail(NamedField(st.error(), "id"));
  if (auto st = d_.store->CheckName(ctx, project, form.id, form.name); !st) return Fail(NamedField(st.error(), "name"));
  // Built before anything is written: a member without an id ends the call here, with the database
  // untouched.
  auto links = DeptLinks(form.id, form.users);
  if (!links) return Fail(links.error());
  auto row = form.ToEntity();
  if (!row) return Fail(row.error());
  return d_.store->CreateWrap(ctx, project, *row, *links);
}

// Refuses a parent that lies in the department's own subtree. With A above B above C, moving A
// under C collects A, B and C, finds C among them and fails with kCodeParentCycle. Moving C under
// A collects only C and passes.
Status DeptService::CheckParent(const Ctx& ctx, std::string_view project, const std::string& id,
                                const Json& parent) const {
  auto wanted = ParentIdOf(parent);
  if (!wanted) return Ok();
  // Seeded with the department itself, so that naming it as its own parent is refused as well.
  std::vector<std::string> subtree{id};
  if (auto st = d_.store->Subtree(ctx, project, id, subtree); !st) return st;
  if (Contains(subtree, *wanted)) return Fail(New400Response(kCodeParentCycle, "父子部门循环错误"));
  return Ok();
}

// Drops the cache on both sides of the write. A reader that comes between the first drop and the
// commit can load the old row again, and the second drop removes that entry. When a check or the
// write fails, the first drop has only cost a reload.
Status DeptService::Update(const Ctx& ctx, std::string_view project, const std::string& /*caller*/,
                           const std::string& id, DeptDoc& doc) const {
  DropCache(ctx, project, id);
  auto& form = doc.form;
  form.id = id;
  if (auto st = CheckParent(ctx, project, id, form.parent); !st) return st;
  // An empty name means that none was given, and the check is skipped, since CheckName refuses
  // blank names. A name of spaces is not empty, so it does go to CheckName.
  if (!form.name.empty()) {
    if (auto st = d_.store->CheckName(ctx, project, id, form.name); !st) return Fail(NamedField(st.error(), "name"));
  }
  auto row = form.ToEntity();
  if (!row) return Fail(row.error());
  // A null pointer leaves the member links as they are; a list that was given but is empty removes
  // them all. That is why `users_given` is kept apart from the list.
  if (auto st = d_.store->UpdateWrap(ctx, project, id, *row, doc.users_given ? &form.users : nullptr); !st) return st;
  DropCache(ctx, project, id);
  return Ok();
}

Status DeptService::Change(const Ctx& ctx, std::string_view project, const std::string& old_id,
                           const std::string& /*caller*/, const Json& change) const {
  const Json* next = nullptr;
  if (change.is_object()) {
    if (auto it = change.find("id"); it != change.end()) next = &*it;
  }
  // A missing id, a null and an empty text share one answer, while a value such as 12 gets the
  // "not text" answer below. The null pointer test must stay first, and `get_ref` is only reached
  // once the value is known to be a string.
  if (next == nullptr || next->is_null() || (next->is_string() && next->get_ref<const std::string&>().empty())) {
    return Fail(New400Response(kCodeTxFailed, ""));
  }
  if (!next->is_string()) return Fail(New400Response(kCodeNewDeptIdNotText, "传入的新部门编号不是字符串"));
  const std::string new_id = next->get<std::string>();
  // An id equal to the old one passes this check without a count.
  if (auto st = d_.store->CheckID(ctx, project, new_id, old_id); !st) return st;
  if (auto st = d_.store->ChangeTx(ctx, project, old_id, new_id); !st) return st;
  // The entry under the old id describes a department that no longer exists under it.
  DropCache(ctx, project, old_id);
  // An entry stored under the new id before the change would be out of date too.
  DropCache(ctx, project, new_id);
  return Ok();
}

Status DeptService::Replace(const Ctx& ctx, std::string_view project, const std::string& /*caller*/,
                            const std::string& id, DeptDoc& doc) const {
  DropCache(ctx, project, id);
  auto& form = doc.form;
  form.id = id;
  if (auto st = CheckParent(ctx, project, id, form.parent); !st) return st;
  if (!form.name.empty()) {
    if (auto st = d_.store->CheckName(ctx, project, id, form.name); !st) return Fail(NamedField(st.error(), "name"));
  }
  // The whole row is about to be written anew, so the creation time has to be read first and
  // carried over; otherwise the replace would write whatever time the form produced.
  auto current = d_.store->Get(ctx, project, id);
  if (!current) return Fail(current.error());
  auto row = form.ToEntity();
  if (!row) return Fail(row.error());
  row->create_time = current->create_time;
  if (auto st = d_.store->ReplaceTx(ctx, project, *row, doc.users_given ? &form.users : nullptr); !st) return st;
  DropCache(ctx, project, id);
  return Ok();
}

Status DeptService::Delete(const Ctx& ctx, std::string_view project, const std::string& id,
                           const std::string& replacement) const {
  auto current = d_.store->Get(ctx, project, id);
  if (!current) return Fail(current.error());
  if (!replacement.empty()) {
    // Children moved under the deleted department or below it would hang from a department that is gone (or
    // close a cycle once it is): refused like a parent inside the department's own subtree.
    std::vector<std::string> subtree{id};
    // The list starts with the department itself, so naming the deleted department as its own
    // replacement is refused too.
    if (auto st = d_.store->Subtree(ctx, project, id, subtree); !st) return st;
    if (Contains(subtree, replacement)) return Fail(New400Response(kCodeParentCycle, "父子部门循环错误"));
  }
  if (auto st = d_.store->DeleteTx(ctx, project, id, replacement); !st) return st;
  DropCache(ctx, project, id);
  return Ok();
}

// Has three distinct good answers: no value for a caller without limits, a list of visible ids,
// and an empty list for a caller who may see nothing. Callers must test the optional before the
// list, or the first and last cases look alike.
Result<std::optional<std::vector<std::string>>> DeptService::Scope(const Ctx& ctx, std::string_view project,
                                                                   const std::string& caller) const {
  // The root user is recognised by id alone, before the database is needed.
  if (caller == d_.root_user) return std::optional<std::vector<std::string>>{};
  if (!d_.db) return Fail(KindError(ErrorKind::kUnavailable, "数据库未配置"));
  auto admin = user::RootOrAdminOf(d_.callers, ctx, project, caller);
  if (!admin) return Fail(admin.error());
  if (*admin) return std::optional<std::vector<std::string>>{};
  auto ids = d_.store->GetFilterDeptIDs(ctx, project, caller);
  if (!ids) return Fail(ids.error());
  return std::optional<std::vector<std::string>>(std::move(*ids));
}

Result<entity::DeptSchemaNoStruct> DeptService::Get(const Ctx& ctx, std::string_view project, const std::string& caller,
                                                    const std::string& id) const {
  auto scope = Scope(ctx, project, caller);
  if (!scope) return Fail(scope.error());
  // An id outside the scope gives an empty form, not an error, and its row is not read. The first
  // star reaches the optional, the second the list in it.
  if (*scope && !Contains(**scope, id)) return entity::DeptSchemaNoStruct{};
  auto row = d_.store->Get(ctx, project, id);
  if (!row) return Fail(row.error());
  entity::DeptSchemaNoStruct form;
  if (auto st = form.FromEntity(*row); !st) return Fail(st.error());
  return form;
}

Result<std::vector<std::string>> DeptService::RecordDepartments(const Ctx& ctx, std::string_view project,
                                                                const std::string& table_id, const Json& ids) const {
  if (!d_.db) return Fail(KindError(ErrorKind::kUnavailable, "数据库未配置"));
  // Without the record store the relation cannot be read: refused rather than answered as if it held nothing.
  if (!d_.records) return Fail(KindError(ErrorKind::kUnavailable, "工作表数据存储未配置"));
  // Static because `Dest` is given its address; the model is built on the first call and reused by
  // later ones.
  static const sql::TableModel model = entity::Table::Model();
  sql::Row found = Json::object();
  if (auto st = d_.db->FindByID(ctx, project, entity::Table::TableName(), table_id, sql::Dest(found, &model)); !st) {
    return Fail(st.error());
  }
  entity::Table row;
  if (!found.empty()) {
    if (auto st = row.FromRow(found); !st) return Fail(st.error());
  }
  entity::TableSchema def;
  if (auto st = def.FromEntity(row); !st) return Fail(st.error());
  auto depts = d_.records->QueryTableDataDept(ctx, project, ids, def);
  if (!depts) return Fail(Wrap400Err(depts.error(), kCodeRecordDept));
  return *depts;
}

// Rewrites the filter in two walks. The first adds dotted keys to the projection; the second takes
// out the special keys and turns them into id conditions. Most of those conditions are gathered in
// `merges` and applied after the walk, so the tree is not rebuilt while it is being visited.
Status DeptService::RewriteQuery(const Ctx& ctx, std::string_view project, sql::QueryOption& q) const {
  if (!q.project.is_object()) q.project = Json::object();
  if (!q.filter.is_object() || q.filter.empty()) {
    q.filter = Json::object();
    return Ok();
  }
  Json& projection = q.project;
  user::VisitFilterPlaces(q.filter, [&](Json& doc, user::FilterPlace, Json*) {
    for (const auto& k : KeysOf(doc)) {
      // A filter on "users.name" puts "users.name" into the projection, which makes the store's
      // Query load the members as well.
      if (k.find("node.") != std::string::npos || k.find("parent.") != std::string::npos ||
          k.find("users.") != std::string::npos) {
        projection[k] = 1;
      }
    }
  });
  // Two users may share a department, hence Distinct: links u1-d1, u2-d1 and u2-d2 give [d1, d2].
  auto dept_ids = [&](const std::vector<std::string>& users) -> Result<std::vector<std::string>> {
    auto links = d_.store->QueryDeptUser(ctx, project, users);
    if (!links) return Fail(Wrap400Err(links.error(), kCodeLinksRead));
    std::vector<std::string> ids;
    for (const auto& l : *links) ids.push_back(l.dept_id);
    return Distinct(ids);
  };
  std::vector<IdMerge> merges;
  // The visitor returns nothing, so an error is parked here; the test at the top of the callback
  // then turns the remaining places into no-ops.
  Status failure = Ok();
  user::VisitFilterPlaces(q.filter, [&](Json& doc, user::FilterPlace place, Json*) {
    if (!failure) return;
    std::vector<std::pair<std::string, std::vector<std::string>>> conditions;
    // usersId: the departments the users are linked to.
    if (auto it = doc.find("usersId"); it != doc.end()) {
      projection["users.id"] = 1;
      projection["users.name"] = 1;
      if (it->is_string()) {
        auto ids = dept_ids({it->get<std::string>()});
        if (!ids) return void(failure = Fail(ids.error()));
        // With u1 linked to d1 and d2, {"usersId": "u1"} becomes the condition that the id is in
        // [d1, d2].
        conditions.emplace_back("$in", std::move(*ids));
        doc.erase("usersId");
      } else if (it->is_object()) {
        // A copy, because the erase below destroys the element that `it` points to while its
        // operators are still being walked.
        const Json value = *it;
        bool removed = false;
        for (const auto& [op, operand] : value.items()) {
          if (op.find('$') == std::string::npos) continue;
          if (!removed) {
            doc.erase("usersId");
            removed = true;
          }
          if (!operand.is_array()) continue;
          auto ids = dept_ids(util::InterfaceListToStringList(operand));
          if (!ids) return void(failure = Fail(ids.error()));
          // The operator is carried over unchanged: {"$nin": ["u1"]} becomes "$nin" with the
          // departments of u1.
          conditions.emplace_back(op, std::move(*ids));
        }
      }
    }
    // tableDataId with tableId: the departments held by those records' department relation.
    if (auto it = doc.find("tableDataId"); it != doc.end()) {
      projection["tableData.id"] = 1;
      projection["tableData.name"] = 1;
      std::optional<std::string> table_id;
      // Copied out now, since "tableId" is erased before the lookup uses it.
      if (auto t = doc.find("tableId"); t != doc.end() && t->is_string()) table_id = t->get<std::string>();
      if (it->is_string()) {
        const Json ids = Json::array({*it});
        doc.erase("tableDataId");
        doc.erase("tableId");
        if (table_id) {
          auto depts = RecordDepartments(ctx, project, *table_id, ids);
          if (!depts) return void(failure = Fail(depts.error()));
          conditions.emplace_back("$in", std::move(*depts));
        }
      } else if (it->is_object()) {
        const Json value = *it;
        for (const auto& [op, operand] : value.items()) {
          if (op.find('$') == std::string::npos) continue;
          // Runs again for a second operator, which is harmless: erasing an absent key does
          // nothing, and the loop walks the copy.
          doc.erase("tableDataId");
          doc.erase("tableId");
          if (!table_id || !operand.is_array()) continue;
          Json ids = Json::array();
          for (const auto& s : util::InterfaceListToStringList(operand)) ids.push_back(s);
          auto depts = RecordDepartments(ctx, project, *table_id, ids);
          if (!depts) return void(failure = Fail(depts.error()));
          conditions.emplace_back(op, std::move(*depts));
        }
      }
    }
    // parentId: a condition on the parent column.
    if (auto it = doc.find("parentId"); it != doc.end()) {
      projection["parent.id"] = 1;
      projection["parent.name"] = 1;
      if (it->is_string() || HasDollarKey(*it)) {
        // Copied before the erase, which invalidates `it`. {"parentId": "d1"} becomes {"parent":
        // "d1"}, and an operator object moves over whole.
        Json value = *it;
        doc.erase("parentId");
        doc["parent"] = std::move(value);
      }
    }
    // The place decides where a condition lands. Those from the top level, an "and" or an "or"
    // wait for ApplyIdMerges; one from an "or" within an "and" is written straight into its own
    // document.
    for (auto& [op, ids] : conditions) {
      switch (place) {
        case user::FilterPlace::kTop:
        case user::FilterPlace::kAnd:
          merges.push_back({"and", op, std::move(ids)});
          break;
        case user::FilterPlace::kOr:
          merges.push_back({"or", op, std::move(ids)});
          break;
        case user::FilterPlace::kAndOr:
          AppendOrCondition(doc, op, ids);
          break;
      }
    }
  });
  // Must come before the merges: after a failed lookup the special keys may be gone while their
  // conditions are missing, and such a filter would match the wrong departments.
  if (!failure) return failure;
  if (auto st = ApplyIdMerges(q.filter, merges); !st) return st;
  // Looks at the top level of the filter only, and only at operator objects; a plain value under
  // these keys is left as it is.
  for (const char* key : {"createTime", "modifyTime"}) {
    if (auto it = q.filter.find(key); it != q.filter.end() && it->is_object()) {
      if (auto st = ParseTimeCondition(*it); !st) return st;
    }
  }
  return Ok();
}

Result<DeptService::List> DeptService::Query(const Ctx& ctx, std::string_view project, const std::string& caller,
                                             sql::QueryOption option) const {
  auto scope = Scope(ctx, project, caller);
  if (!scope) return Fail(scope.error());
  if (*scope) {
    // `option` is this call's own copy, so the caller's filter stays unchanged. An empty scope is
    // still applied, as it means "nothing visible", not "no limit".
    if (auto st = util::RelateFieldQueryToIDQuery(option.filter, "and", "$in", **scope); !st) return Fail(st.error());
  }
  if (auto st = RewriteQuery(ctx, project, option); !st) return Fail(st.error());
  auto page = d_.store->Query(ctx, project, option);
  if (!page) return Fail(page.error());
  List out;
  // The count the store reports, not the number of items collected below.
  out.count = page->count;
  for (const auto& row : page->rows) {
    entity::DeptSchemaNoStruct form;
    if (auto st = form.FromEntity(row); !st) return Fail(st.error());
    out.items.push_back(std::move(form));
  }
  return out;
}

Result<Json> DeptService::RecursionFindDept(const Ctx& ctx, std::string_view project,
                                            const std::vector<std::string>& ids) const {
  auto all = d_.store->WithDescendants(ctx, project, ids);
  if (!all) return Fail(all.error());
  // The inner pair makes this a JSON object, not an array: d1 with a child d2 gives {"data":
  // ["d1", "d2"]}.
  return Json{{"data", *all}};
}

}  // namespace core::auth
