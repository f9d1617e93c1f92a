#include "record/data_record_service.h"

#include <algorithm>

#include "entity/user.h"
#include "sql/time_operands.h"
#include "sql/value.h"
#include "util/filter_build.h"
#include "util/time_util.h"

namespace core::record {
namespace {

constexpr std::string_view kPublic = "public";
constexpr std::string_view kSelf = "self";

// Whether the caller may see the row. The root user and administrators see everything except another user's
// "self" saved query; anyone else sees its own and the public ones.
bool Visible(const entity::DataRecord& row, const std::string& user_id, bool privileged) {
  const std::string type = row.permission_type.value_or("");
  if (privileged) return !(type == kSelf && row.creator_id != user_id);
  return row.creator_id == user_id || type == kPublic;
}

bool HasOperatorKey(const Json& v) {
  if (!v.is_object() || v.empty()) return false;
  for (const auto& [k, _] : v.items())
    if (k.find('$') != std::string::npos) return true;
  return false;
}

// Moves "creatorId" to the stored column "creator" when it is a user id or a condition on one; the creator's id and
// name are then attached to every row of the list.
void RewriteCreatorId(Json& doc, Json& projection) {
  if (!doc.is_object()) return;
  auto it = doc.find("creatorId");
  if (it == doc.end() || !(it->is_string() || HasOperatorKey(*it))) return;
  Json v = std::move(*it);
  doc.erase(it);
  doc["creator"] = std::move(v);
  projection["creator.id"] = 1;
  projection["creator.name"] = 1;
}

void RewriteCreatorIds(Json& filter, Json& projection) {
  RewriteCreatorId(filter, projection);
  if (auto a = filter.find("$and"); a != filter.end() && a->is_array()) {
    for (auto& doc : *a) {
      RewriteCreatorId(doc, projection);
      if (!doc.is_object()) continue;
      for (auto& [k, list] : doc.items()) {
        if (k.find("$or") == std::string::npos || !list.is_array()) continue;
        for (auto& inner : list) RewriteCreatorId(inner, projection);
      }
    }
  }
  if (auto o = filter.find("$or"); o != filter.end() && o->is_array()) {
    for (auto& doc : *o) RewriteCreatorId(doc, projection);
  }
}

// The text operands of a "createTime" condition become the times they name, read in the server's zone.
Status RewriteCreateTime(Json& filter) {
  auto it = filter.find("createTime");
  if (it == filter.end()) return Ok();
  if (auto st = sql::TimeOperandsToTimes(*it); !st) return Fail(Wrap400Err(st.error(), kCodeTimeParse));
  return Ok();
}

}  // namespace

DataRecordService::DataRecordService(std::shared_ptr<const DataRecordStore> store, std::string root_user)
    : store_(std::move(store)), root_user_(std::move(root_user)) {}

Result<bool> DataRecordService::Privileged(const Ctx& ctx, std::string_view project,
                                           const std::string& user_id) const {
  if (!root_user_.empty() && user_id == root_user_) return true;
  return store_->IsAdmin(ctx, project, user_id);
}

Result<std::vector<std::string>> DataRecordService::VisibilityIds(const Ctx& ctx, std::string_view project,
                                                                  const std::string& user_id,
                                                                  bool privileged) const {
  sql::QueryOption q;
  if (privileged) {
    q.filter = Json{{"creator", Json{{"$ne", user_id}}}, {"permissionType", kSelf}};
  } else {
    q.filter = Json{{"$or", Json::array({Json{{"creator", user_id}}, Json{{"permissionType", kPublic}}})}};
  }
  auto page = store_->Query(ctx, project, q);
  if (!page) return Fail(page.error());
  std::vector<std::string> ids;
  ids.reserve(page->rows.size());
  for (const auto& r : page->rows) ids.push_back(r.id);
  return ids;
}

Result<DataRecordService::List> DataRecordService::Query(const Ctx& ctx, std::string_view project,
                                                         const std::string& user_id,
                                                         const sql::QueryOption& option) const {
  sql::QueryOption q = option;
  if (!q.project.is_object()) q.project = Json::object();

  auto privileged = Privileged(ctx, project, user_id);
  if (!privileged) return Fail(privileged.error());
  auto ids = VisibilityIds(ctx, project, user_id, *privileged);
  if (!ids) return Fail(ids.error());
  // The condition joins the caller's filter through "$and", so no form of that filter can widen what is seen. A
  // caller that may see nothing gets "$in" of an empty list, which matches no row.
  if (!*privileged) {
    if (auto st = util::RelateFieldQueryToIDQuery(q.filter, "and", "$in", *ids); !st) return Fail(st.error());
  } else if (!ids->empty()) {
    if (auto st = util::RelateFieldQueryToIDQuery(q.filter, "and", "$nin", *ids); !st) return Fail(st.error());
  }

  if (q.filter.is_object() && !q.filter.empty()) {
    RewriteCreatorIds(q.filter, q.project);
    if (auto st = RewriteCreateTime(q.filter); !st) return Fail(st.error());
  }

  auto page = store_->Query(ctx, project, q);
  if (!page) return Fail(page.error());
  List out;
  out.count = page->count;
  out.items.reserve(page->rows.size());
  for (const auto& row : page->rows) {
    entity::DataRecordSchema form;
    if (auto st = form.FromEntity(row); !st) return Fail(st.error());
    out.items.push_back(std::move(form));
  }
  return out;
}

Result<entity::DataRecordSchema> DataRecordService::Get(const Ctx& ctx, std::string_view project,
                                                        const std::string& user_id, const std::string& id) const {
  auto privileged = Privileged(ctx, project, user_id);
  if (!privileged) return Fail(privileged.error());
  auto row = store_->Get(ctx, project, id);
  if (!row) return Fail(row.error());
  entity::DataRecordSchema form;
  // An id that no row has: the root user and administrators get the converted empty row, anyone else the empty
  // form, as for a saved query hidden from them.
  if (row->id.empty() ? !*privileged : !Visible(*row, user_id, *privileged)) return form;
  if (auto st = form.FromEntity(*row); !st) return Fail(st.error());
  return form;
}

Result<entity::DataRecord> DataRecordService::Writable(const Ctx& ctx, std::string_view project,
                                                       const std::string& user_id, const std::string& id) const {
  auto privileged = Privileged(ctx, project, user_id);
  if (!privileged) return Fail(privileged.error());
  auto row = store_->Get(ctx, project, id);
  if (!row) return Fail(row.error());
  if (!row->id.empty() && !Visible(*row, user_id, *privileged)) return Fail(errs::NoPerm());
  return row;
}

Status DataRecordService::Create(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                 entity::DataRecordSchema& form) const {
  if (form.id.empty()) form.id = entity::NewObjectId();
  if (!form.name.empty()) {
    if (auto st = store_->CheckName(ctx, project, form.id, form.name, form.type); !st) return st;
  }
  if (!form.creator || form.creator->id.empty()) {
    form.creator = std::make_shared<entity::UserSchema>();
    form.creator->id = user_id;
  }
  if (form.permission) form.permission_type = form.permission->permission_type;
  auto row = form.ToEntity();
  if (!row) return Fail(row.error());
  return store_->Insert(ctx, project, *row);
}

Result<entity::DataRecordSchema> DataRecordService::Prepare(const Ctx& ctx, std::string_view project,
                                                            const std::string& id,
                                                            const entity::DataRecordSchema& form,
                                                            const entity::DataRecord& stored) const {
  entity::DataRecordSchema f = form;
  f.id = id;
  if (!f.name.empty()) {
    if (f.type.empty()) f.type = stored.type.value_or("");
    if (auto st = store_->CheckName(ctx, project, f.id, f.name, f.type); !st) return Fail(st.error());
  }
  if (f.permission) f.permission_type = f.permission->permission_type;
  return f;
}

Status DataRecordService::Update(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                 const std::string& id, const entity::DataRecordSchema& form) const {
  auto stored = Writable(ctx, project, user_id, id);
  if (!stored) return Fail(stored.error());
  auto f = Prepare(ctx, project, id, form, *stored);
  if (!f) return Fail(f.error());
  auto row = f->ToEntity();
  if (!row) return Fail(row.error());
  // No row has the id: a partial update has nothing to write.
  if (stored->id.empty()) return Ok();
  return store_->Update(ctx, project, *row);
}

Status DataRecordService::Replace(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                  const std::string& id, const entity::DataRecordSchema& form) const {
  auto stored = Writable(ctx, project, user_id, id);
  if (!stored) return Fail(stored.error());
  auto f = Prepare(ctx, project, id, form, *stored);
  if (!f) return Fail(f.error());
  auto row = f->ToEntity();
  if (!row) return Fail(row.error());
  // A new saved query under that id gets the present as its creation time; an existing one keeps its own.
  if (stored->id.empty()) {
    row->create_time.reset();
    return store_->Insert(ctx, project, *row);
  }
  row->create_time = stored->create_time;
  return store_->Replace(ctx, project, *row);
}

Status DataRecordService::Delete(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                 const std::string& id) const {
  auto stored = Writable(ctx, project, user_id, id);
  if (!stored) return Fail(stored.error());
  if (stored->id.empty()) return Ok();
  return store_->Delete(ctx, project, id);
}

}  // namespace core::record
