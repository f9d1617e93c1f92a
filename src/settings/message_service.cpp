/*
 * Decides which messages a caller may see or change, and keeps his read and delete marks apart
 * from the message itself. Listing calls first narrow the caller's filter to message ids taken
 * from his state rows, then query the messages with what is left. Calls on one message either ask
 * for visibility first or touch only the state row of the given user. The object holds no state
 * that changes between calls; the data lives behind the store, and the administrator question goes
 * to the caller view.
 */
#include "settings/message_service.h"

#include "cache/caches.h"
#include "entity/base.h"
#include "entity/permission.h"
#include "sql/client.h"
#include "sql/time_operands.h"
#include "sql/value.h"
#include "user/caller_admin.h"
#include "util/filter_build.h"
#include "util/time_util.h"

namespace core::settings {
namespace {

std::vector<std::string> MessageIds(const std::vector<entity::MessageStatus>& rows) {
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(r.message_id);
  return ids;
}

// The comparisons of a "createTime" object whose operand is a text become points in time, read in the local zone
// with the layout the text's shape gives.
Status CreateTimeOperands(Json& filter) {
  if (!filter.is_object()) return Ok();
  // Only a top-level key is looked up. The iterator points into the filter, so the conversion
  // changes the filter in place.
  auto it = filter.find("createTime");
  if (it == filter.end()) return Ok();
  if (auto st = sql::TimeOperandsToTimes(*it); !st) {
    return Fail(Wrap400ErrResponse(st.error(), kCodeTimeParse, Json(), ""));
  }
  return Ok();
}

// A field that tests false in the state row leaves the form's own value as it was.
void CopyFlags(entity::MessageSchema& form, const entity::MessageStatus& state) {
  if (state.is_delete) form.is_delete = state.is_delete;
  if (state.is_read) form.is_read = state.is_read;
}

}  // namespace

// Members are initialised in the order they are declared, so the caller view, declared last, can
// read the store, caches and root name already moved into place. Declaring it earlier would hand
// it members not yet constructed. A missing store or a store without a client gives it a null
// database pointer.
MessageService::MessageService(std::shared_ptr<const MessageStore> store, std::shared_ptr<cache::Caches> caches,
                               std::string root_user, std::shared_ptr<const user::CallerView> callers)
    : store_(std::move(store)),
      caches_(std::move(caches)),
      root_user_(std::move(root_user)),
      callers_(user::CallerViewOver(std::move(callers), store_ ? store_->Db().value_or(nullptr) : nullptr, caches_,
                                    root_user_)) {}

bool MessageService::IsRoot(const std::string& user_id) const {
  // An empty id is nobody, whatever the configuration says.
  return !user_id.empty() && !root_user_.empty() && user_id == root_user_;
}

Result<bool> MessageService::IsAdmin(const Ctx& ctx, std::string_view project, const std::string& user_id) const {
  return user::RootOrAdminOf(callers_, ctx, project, user_id);
}

// The root comparison needs no lookup and comes first. A failed administrator check is passed on
// as an error, not taken as "no", so an outage is not mistaken for a lack of rights.
Result<bool> MessageService::SeesAll(const Ctx& ctx, std::string_view project, const std::string& user_id) const {
  // A caller without a token has no messages; the administrator check is not asked about nobody.
  if (user_id.empty()) return Fail(errs::NotFound());
  if (IsRoot(user_id)) return true;
  return IsAdmin(ctx, project, user_id);
}

Result<bool> MessageService::Sees(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                  const std::string& id) const {
  auto all = SeesAll(ctx, project, user_id);
  if (!all) return Fail(all.error());
  if (*all) return true;
  // A deleted message still counts: its state row is still there.
  auto mine = store_->QueryReadDeleteStatus(ctx, project, user_id, {id});
  if (!mine) return Fail(mine.error());
  return !mine->empty();
}

// Has three outcomes: an error, false for an answer known to be empty, and true with the option
// rewritten. State conditions become id lists joined with "and". For example, an ordinary user has
// rows for m1, m2 and m3, and only m2 is unread: with "isRead": false the filter loses that key
// and gains the lists [m1, m2, m3] and [m2], which leaves m2.
Result<bool> MessageService::Narrow(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                    sql::QueryOption& option) const {
  auto all = SeesAll(ctx, project, user_id);
  if (!all) return Fail(all.error());
  if (!*all) {
    auto mine = store_->UserStatus(ctx, project, user_id, Json());
    if (!mine) return Fail(mine.error());
    // Stopping here avoids building an "$in" condition over an empty list.
    if (mine->empty()) return false;
    if (auto st = util::RelateFieldQueryToIDQuery(option.filter, "and", "$in", MessageIds(*mine)); !st) {
      return Fail(st.error());
    }
  }
  // The flags live in the caller's state rows, not in the message: they select among his rows, for every caller.
  for (const char* flag : {"isRead", "isDelete"}) {
    // The root user and administrators may arrive with no filter object at all; then there is no
    // flag to translate.
    if (!option.filter.is_object()) break;
    auto it = option.filter.find(flag);
    // A flag key whose value is not a boolean is left in the filter as it came.
    if (it == option.filter.end() || !it->is_boolean()) continue;
    auto rows = store_->UserStatus(ctx, project, user_id, Json{{flag, it->get<bool>()}});
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return false;
    // The rows were fetched with the flag's value before this line, because erasing the key
    // invalidates the iterator. The id list then stands in for the flag.
    option.filter.erase(flag);
    if (auto st = util::RelateFieldQueryToIDQuery(option.filter, "and", "$in", MessageIds(*rows)); !st) {
      return Fail(st.error());
    }
  }
  // Comes last, so an unreadable time is reported only when the steps before it left something to
  // match.
  if (auto st = CreateTimeOperands(option.filter); !st) return Fail(st.error());
  return true;
}

Status MessageService::Create(const Ctx& ctx, std::string_view project, entity::MessageSchema& form) const {
  // The id must be set before the conversion: the message row takes it from the form, and the
  // store writes the same form id into each state row. The caller sees it too, as the form is
  // passed by reference.
  if (form.id.empty()) form.id = entity::NewObjectId();
  auto row = form.ToEntity();
  if (!row) return Fail(row.error());
  return store_->CreateWrap(ctx, project, &*row, form);
}

Status MessageService::Update(const Ctx& ctx, std::string_view project, const std::string& user_id,
                              const std::string& id, const entity::MessageSchema& form) const {
  auto sees = Sees(ctx, project, user_id, id);
  if (!sees) return Fail(sees.error());
  if (!*sees) return Fail(errs::NotFound());
  // The id argument wins over an id inside the form, so a body cannot redirect the write to a
  // message other than the one just checked.
  entity::MessageSchema copy = form;
  copy.id = id;
  auto row = copy.ToEntity();
  if (!row) return Fail(row.error());
  return store_->Update(ctx, project, *row);
}

Status MessageService::Replace(const Ctx& ctx, std::string_view project, const std::string& user_id,
                               const std::string& id, const entity::MessageSchema& form) const {
  entity::MessageSchema copy = form;
  copy.id = id;
  // The stored row is needed twice: to tell that the message exists, and for the creation time put
  // back below.
  auto stored = store_->Get(ctx, project, id);
  if (!stored) return Fail(stored.error());
  if (stored->id.empty()) return Fail(errs::NotFound());
  auto sees = Sees(ctx, project, user_id, id);
  if (!sees) return Fail(sees.error());
  if (!*sees) return Fail(errs::NotFound());
  auto row = copy.ToEntity();
  if (!row) return Fail(row.error());
  // Replacing writes every column, so without this line the creation time would be whatever the
  // form carried.
  row->create_time = stored->create_time;
  return store_->Replace(ctx, project, *row);
}

Result<entity::MessageSchema> MessageService::Get(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                                  const std::string& id) const {
  auto all = SeesAll(ctx, project, user_id);
  if (!all) return Fail(all.error());
  // The caller's state row decides whether he sees the message, and gives its flags.
  auto mine = store_->QueryReadDeleteStatus(ctx, project, user_id, {id});
  if (!mine) return Fail(mine.error());
  entity::MessageSchema form;
  // Not being a recipient gives the empty form rather than an error, the same answer as for a
  // missing message. A caller with an empty id has already been refused with not-found above.
  if (!*all && mine->empty()) return form;
  auto stored = store_->Get(ctx, project, id);
  if (!stored) return Fail(stored.error());
  if (stored->id.empty()) return form;
  if (auto st = form.FromEntity(*stored); !st) return Fail(st.error());
  // The root user or an administrator may have no state row; the form then goes out without copied
  // flags.
  if (!mine->empty()) CopyFlags(form, mine->front());
  return form;
}

Result<MessageService::List> MessageService::Query(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                                   sql::QueryOption option) const {
  // The option is this call's own copy, so this default and the narrowing do not reach the
  // caller's object.
  if (!option.project.is_object()) option.project = Json::object();
  auto any = Narrow(ctx, project, user_id, option);
  if (!any) return Fail(any.error());
  List list;
  if (!*any) return list;
  auto page = store_->Query(ctx, project, option);
  if (!page) return Fail(page.error());
  list.count = page->count;
  list.items.reserve(page->rows.size());
  std::vector<std::string> ids;
  ids.reserve(page->rows.size());
  for (const auto& row : page->rows) {
    entity::MessageSchema form;
    if (auto st = form.FromEntity(row); !st) return Fail(st.error());
    ids.push_back(row.id);
    list.items.push_back(std::move(form));
  }
  // One lookup covers the state rows of the whole page. For an empty page the store answers
  // without a query.
  auto mine = store_->QueryReadDeleteStatus(ctx, project, user_id, ids);
  if (!mine) return Fail(mine.error());
  for (auto& item : list.items) {
    // State rows come in no promised order, so they are matched by message id, not by position.
    // Messages without a row keep their form unchanged.
    for (const auto& state : *mine) {
      if (state.message_id == item.id) {
        CopyFlags(item, state);
        break;
      }
    }
  }
  return list;
}

Result<MessageService::List> MessageService::ReadQuery(const Ctx& ctx, std::string_view project,
                                                       const std::string& user_id, sql::QueryOption option) const {
  if (!option.project.is_object()) option.project = Json::object();
  auto any = Narrow(ctx, project, user_id, option);
  if (!any) return Fail(any.error());
  List list;
  if (!*any) return list;
  auto page = store_->Query(ctx, project, option);
  if (!page) return Fail(page.error());
  std::vector<std::string> ids;
  ids.reserve(page->rows.size());
  for (const auto& row : page->rows) ids.push_back(row.id);
  // Marks only the rows this query returned: if the count says 40 and the page holds 10, 10 ids
  // are sent. The marking precedes the building of the answer, so when it fails no list is
  // returned.
  if (auto st = store_->SetUserStatus(ctx, project, user_id, ids, Json{{"isRead", true}}); !st) return Fail(st.error());
  list.count = page->count;
  list.items.reserve(page->rows.size());
  for (const auto& row : page->rows) {
    entity::MessageSchema form;
    if (auto st = form.FromEntity(row); !st) return Fail(st.error());
    list.items.push_back(std::move(form));
  }
  return list;
}

Status MessageService::Delete(const Ctx& ctx, std::string_view project, const std::string& user_id,
                              const std::string& id) const {
  auto stored = store_->Get(ctx, project, id);
  if (!stored) return Fail(stored.error());
  if (stored->id.empty()) return Fail(errs::NotFound());
  // Traced for one recipient: the first call counts 0 marked rows and sets "isDelete"; the second
  // counts 1 and removes the row. After that an ordinary user no longer sees the message, since
  // visibility rests on that row.
  auto marked = store_->CountUserStatus(ctx, project, user_id, id, Json{{"isDelete", true}});
  if (!marked) return Fail(marked.error());
  if (*marked > 0) return store_->DeleteUserStatus(ctx, project, user_id, id);
  return store_->SetUserStatus(ctx, project, user_id, {id}, Json{{"isDelete", true}});
}

Status MessageService::Restore(const Ctx& ctx, std::string_view project, const std::string& user_id,
                               const std::string& id) const {
  // Undoes the first delete only; after the second there is no state row left to change.
  return store_->SetUserStatus(ctx, project, user_id, {id}, Json{{"isDelete", false}});
}

Status MessageService::Read(const Ctx& ctx, std::string_view project, const std::string& user_id,
                            const std::string& id) const {
  return store_->SetUserStatus(ctx, project, user_id, {id}, Json{{"isRead", true}});
}

Status MessageService::ReadBatch(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                 const std::vector<std::string>& ids) const {
  // An empty id list succeeds without reaching the database.
  return store_->SetUserStatus(ctx, project, user_id, ids, Json{{"isRead", true}});
}

}  // namespace core::settings
