/*
 * Turns list queries, forms and ids into calls on the store for the records of refused API calls.
 * A list query is rewritten on a copy of the caller's option, handed to the store, and its rows
 * are converted one by one into forms. The rewrite comes first, so an unreadable time text is
 * refused before the store is asked. Writes go the other way, from form to entity to store, and a
 * deletion reads the record first.
 */
#include "access/api_permission_service.h"

#include <string>
#include <vector>

#include "entity/base.h"
#include "sql/value.h"
#include "user/filter_visitor.h"
#include "util/time_util.h"

namespace core::access {
namespace {

// Looks at the first level of keys only: {"$in": ["u1"]} has an operator, {"a": {"$in": ["u1"]}}
// has none.
bool HasOperatorKey(const Json& v) {
  if (!v.is_object()) return false;
  for (const auto& [k, _] : v.items())
    if (k.find('$') != std::string::npos) return true;
  return false;
}

// The projection is widened as soon as "userId" is present, even when the condition then stays in
// place. {"userId": "u1"} becomes {"user": "u1"} and {"userId": {"$ne": "u1"}} becomes {"user":
// {"$ne": "u1"}}; a null or an array is not moved.
void RewriteUserId(Json& doc, Json& projection) {
  auto it = doc.find("userId");
  if (it == doc.end()) return;
  projection["user.id"] = 1;
  projection["user.name"] = 1;
  // An object without an operator is no condition on the id: it stays where it is.
  if (!it->is_string() && !HasOperatorKey(*it)) return;
  // The value is taken out before the erase, because the erase invalidates the iterator.
  Json v = std::move(*it);
  doc.erase(it);
  doc["user"] = std::move(v);
}

// Operands are replaced in place: in {"$gte": text, "$lt": 5} the text becomes a time value and 5
// stays as it is. A condition that is not an object passes unchanged.
Status RewriteTime(Json& filter) {
  auto it = filter.find("time");
  if (it == filter.end() || !it->is_object()) return Ok();
  for (auto& [op, operand] : it->items()) {
    if (!operand.is_string()) continue;
    const std::string text = operand.get<std::string>();
    auto t = util::ConvertStringToTime(util::FormatTimeFormat(text), text, util::Zone::Local());
    if (!t) return Fail(Wrap400Err(t.error(), kCodeTimeParse));
    operand = sql::TimeValue(t->SysTime());
  }
  return Ok();
}

}  // namespace

Status RewriteAPIPermissionQuery(sql::QueryOption& option) {
  if (!option.project.is_object()) option.project = Json::object();
  // A null or empty filter leaves as an empty object, and no user field is added to the
  // projection.
  if (!option.filter.is_object() || option.filter.empty()) {
    option.filter = Json::object();
    return Ok();
  }
  Json& projection = option.project;
  // A filter key such as "user.name" is projected too, so the store sees that user data is wanted.
  user::VisitFilterPlaces(option.filter, [&](Json& doc, user::FilterPlace, Json*) {
    for (const auto& [k, _] : doc.items()) {
      if (k.find("user.") != std::string::npos) projection[k] = 1;
    }
  });
  if (auto st = RewriteTime(option.filter); !st) return st;
  user::VisitFilterPlaces(option.filter,
                          [&](Json& doc, user::FilterPlace, Json*) { RewriteUserId(doc, projection); });
  return Ok();
}

APIPermissionService::APIPermissionService(std::shared_ptr<const APIPermissionStore> store)
    : store_(std::move(store)) {}

Result<APIPermissionService::List> APIPermissionService::Query(const Ctx& ctx, std::string_view project,
                                                               const sql::QueryOption& option) const {
  sql::QueryOption q = option;
  if (auto st = RewriteAPIPermissionQuery(q); !st) return Fail(st.error());
  auto page = store_->Query(ctx, project, q);
  if (!page) return Fail(page.error());
  List out;
  out.count = page->count;
  out.items.reserve(page->rows.size());
  for (const auto& row : page->rows) {
    Form form;
    if (auto st = form.FromEntity(row); !st) return Fail(st.error());
    out.items.push_back(std::move(form));
  }
  return out;
}

Result<APIPermissionService::Form> APIPermissionService::Get(const Ctx& ctx, std::string_view project,
                                                             const std::string& id) const {
  auto row = store_->Get(ctx, project, id);
  if (!row) return Fail(row.error());
  Form form;
  // An empty id is the store's sign for a record that was not found; the caller then gets an empty
  // form and no error.
  if (row->id.empty()) return form;
  if (auto st = form.FromEntity(*row); !st) return Fail(st.error());
  return form;
}

Status APIPermissionService::Create(const Ctx& ctx, std::string_view project, Form& form) const {
  if (form.id.empty()) form.id = entity::NewObjectId();
  auto row = form.ToEntity();
  if (!row) return Fail(Errorf(row.error().Text()));
  return store_->Insert(ctx, project, *row);
}

Status APIPermissionService::Update(const Ctx& ctx, std::string_view project, const std::string& id,
                                    const Form& form) const {
  // The id argument replaces any id in the form, and the copy leaves the caller's form untouched.
  Form f = form;
  f.id = id;
  auto row = f.ToEntity();
  if (!row) return Fail(Errorf(row.error().Text()));
  return store_->Update(ctx, project, *row);
}

Status APIPermissionService::Replace(const Ctx& ctx, std::string_view project, const std::string& id,
                                     const Form& form) const {
  Form f = form;
  f.id = id;
  auto row = f.ToEntity();
  if (!row) return Fail(Errorf(row.error().Text()));
  return store_->Replace(ctx, project, *row);
}

Status APIPermissionService::Delete(const Ctx& ctx, std::string_view project, const std::string& id) const {
  auto row = store_->Get(ctx, project, id);
  if (!row) return Fail(row.error());
  // Without this read an unknown id could not be told apart here from a deleted record.
  if (row->id.empty()) return Fail(errs::NotFound());
  return store_->Delete(ctx, project, id);
}

}  // namespace core::access
