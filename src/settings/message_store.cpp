/*
 * Turns message operations into calls on the SQL client, each against the database of the given
 * project. Messages and state rows sit in two tables tied together by the message id, and state
 * rows are picked by user id and message id. Each public operation obtains the client through Db,
 * builds a filter or row, runs it and converts the rows back into entities. Creation alone has a
 * recovery path: one attempt, a repair of the tables, and one more attempt.
 */
#include "settings/message_store.h"

#include "entity/user.h"
#include "sql/client.h"

namespace core::settings {
namespace {

const sql::TableModel& MessageModel() {
  // Built on first use and kept until the program ends, which matters because its address is
  // handed to the client. Initialisation of a local static is thread-safe in C++.
  static const sql::TableModel m = entity::Message::Model();
  return m;
}

const sql::TableModel& StatusModel() {
  static const sql::TableModel m = entity::MessageStatus::Model();
  return m;
}

// Puts every failure of an attempt under one code. CreateWrap passes this wrapped error to
// CheckErr, so the cause must stay attached for the missing-table test to find it.
Error CreateFailure(const Error& cause) { return Wrap400ErrResponse(cause, kCodeTxFailed, Json(), ""); }

// The recipients of a new message: the ids of `user`, then the entries of `userIds` that `user` does not name
// already (peers send either list). Repeats within one list stay, for the unique index to refuse.
Result<std::vector<std::string>> Recipients(const entity::MessageSchema& form) {
  std::vector<std::string> out;
  out.reserve(form.user.size() + form.user_ids.size());
  for (const auto& u : form.user) {
    // A null entry in the user list is refused in the same way as one with an empty id.
    if (!u || u->id.empty()) return Fail(New400Response(kCodeMemberIdEmpty, "用户id为空"));
    out.push_back(u->id);
  }
  // Marks where the first list ends, so the second is compared with the first only. With users [a,
  // b] and ids [b, c, c], named is 2: b is skipped and both c entries are added, giving [a, b, c,
  // c].
  const size_t named = out.size();
  for (const auto& id : form.user_ids) {
    if (id.empty()) return Fail(New400Response(kCodeMemberIdEmpty, "用户id为空"));
    bool seen = false;
    for (size_t i = 0; i < named && !seen; ++i) seen = out[i] == id;
    if (!seen) out.push_back(id);
  }
  return out;
}

Json IdList(const std::vector<std::string>& ids) {
  Json list = Json::array();
  for (const auto& id : ids) list.push_back(id);
  return list;
}

// One row that cannot be converted fails the whole list, so callers do not get a partial one.
Result<std::vector<entity::MessageStatus>> StatusRows(const std::vector<sql::Row>& rows) {
  std::vector<entity::MessageStatus> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    entity::MessageStatus s;
    if (auto st = s.FromRow(r); !st) return Fail(st.error());
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

MessageStore::MessageStore(std::shared_ptr<sql::Client> db) : db_(std::move(db)) {}

// The pointer is borrowed: db_ keeps ownership, and the pointer must not outlive it. Each
// operation here checks this result before using the client, so a store built without a database
// answers with an error instead of dereferencing null.
Result<sql::Client*> MessageStore::Db() const {
  if (!db_) return Fail(KindError(ErrorKind::kUnavailable, "站内信存储未配置数据库"));
  return db_.get();
}

Status MessageStore::Repair(const Ctx& ctx, std::string_view project) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  // The database must exist before tables can be made in it; the first failing step ends the
  // repair.
  if (auto st = (*db)->CreateDB(ctx, project); !st) return st;
  if (auto st = (*db)->UpdateTable(ctx, project, kMessageTable, &MessageModel()); !st) return st;
  return (*db)->UpdateTable(ctx, project, kMessageUserTable, &StatusModel());
}

Status MessageStore::CreateWrap(const Ctx& ctx, std::string_view project, const entity::Message* row,
                                const entity::MessageSchema& form) const {
  if (row == nullptr) return Fail(New400ErrResponse(kCodeNoRow, Json::object(), ""));
  auto first = CreateWrapTx(ctx, project, *row, form);
  if (first) return first;
  auto db = Db();
  if (!db) return Fail(db.error());
  // The client sorts the driver's error into known kinds; the comparison below depends on that,
  // not on message text.
  const Error classified = (*db)->CheckErr(project, first.error());
  // Only a missing database, table or column is worth a repair. Other failures, such as an empty
  // recipient id, would fail again, so they go back as they are.
  if (!sql::IsErr(classified, sql::ErrDBNotExist()) && !sql::IsErr(classified, sql::ErrTableNotExist()) &&
      !sql::IsErr(classified, sql::ErrUnknownColumn())) {
    return first;
  }
  // The statement names "<project>"."message": a missing schema shows as a missing table on some servers, so the
  // database is made on every repair (making an existing one costs nothing).
  if (auto st = Repair(ctx, project); !st) return st;
  // The second result is final: there is no loop, so a failure that the repair does not cure ends
  // here.
  return CreateWrapTx(ctx, project, *row, form);
}

Status MessageStore::CreateWrapTx(const Ctx& ctx, std::string_view project, const entity::Message& row,
                                  const entity::MessageSchema& form) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  // The recipients are checked before anything is written, so a refused one leaves nothing to roll back.
  auto recipients = Recipients(form);
  if (!recipients) return Fail(CreateFailure(recipients.error()));
  const sql::Row message = row.ToRow();
  // A message without recipients is a single insert. With no state rows, only the root user and
  // administrators can see it.
  if (recipients->empty()) {
    if (auto n = (*db)->Create(ctx, project, kMessageTable, sql::Item(message, &MessageModel())); !n) {
      return Fail(CreateFailure(n.error()));
    }
    return Ok();
  }
  std::vector<sql::Row> states;
  states.reserve(recipients->size());
  for (const auto& user : *recipients) {
    entity::MessageStatus s;
    // The link uses the form's id, while the message is stored from the row. Both must hold the
    // same id, or the state rows would point at another message; MessageService::Create ensures
    // this by setting the form's id before it makes the row.
    s.message_id = form.id;
    s.user_id = user;
    // Both flags are written out, so a filter on "isRead": false finds new rows.
    s.is_read = false;
    s.is_delete = false;
    states.push_back(s.ToRow());
  }
  // The message and its state rows in one transaction (one statement where the server allows it).
  if (auto n = (*db)->CreateWith(ctx, project, kMessageTable, sql::Item(message, &MessageModel()), kMessageUserTable,
                                 sql::Item(states, &StatusModel()));
      !n) {
    return Fail(CreateFailure(n.error()));
  }
  return Ok();
}

Result<entity::Message> MessageStore::Get(const Ctx& ctx, std::string_view project, const std::string& id) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  sql::Row r;
  if (auto st = (*db)->FindByID(ctx, project, kMessageTable, Json(id), sql::Dest(r, &MessageModel())); !st) {
    return Fail(st.error());
  }
  entity::Message row;
  // Finding nothing is not an error at this level: the default row with its empty id is returned,
  // and the service tests that id to answer not-found.
  if (r.is_null() || r.empty()) return row;
  if (auto st = row.FromRow(r); !st) return Fail(st.error());
  return row;
}

Result<MessageStore::Page> MessageStore::Query(const Ctx& ctx, std::string_view project,
                                               const sql::QueryOption& option) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  sql::QueryOption q = option;
  if (!q.project.is_object()) q.project = Json::object();
  // Callers match state rows to messages by id, so the id is requested even if the projection
  // leaves it out. The option is const, hence the copy.
  q.project["id"] = 1;
  std::vector<sql::Row> rows;
  auto count = (*db)->FindFilter(ctx, project, kMessageTable, q, sql::Dest(rows, &MessageModel()));
  if (!count) return Fail(count.error());
  Page page;
  // Taken from the client's answer, not from the number of rows fetched.
  page.count = *count;
  page.rows.reserve(rows.size());
  for (const auto& r : rows) {
    entity::Message row;
    if (auto st = row.FromRow(r); !st) return Fail(st.error());
    page.rows.push_back(std::move(row));
  }
  return page;
}

Result<std::map<std::string, std::vector<std::string>>> MessageStore::RecipientsOf(
    const Ctx& ctx, std::string_view project, const std::vector<std::string>& ids) const {
  std::map<std::string, std::vector<std::string>> out;
  // Returns before a condition over an empty id list could be built, and before a client is
  // needed.
  if (ids.empty()) return out;
  auto db = Db();
  if (!db) return Fail(db.error());
  sql::QueryOption q;
  q.filter = Json{{"messageId", {{"$in", IdList(ids)}}}};
  q.sort = sql::SortMap{{"id", 1}};
  std::vector<sql::Row> rows;
  if (auto n = (*db)->FindFilter(ctx, project, kMessageUserTable, q, sql::Dest(rows, &StatusModel())); !n) {
    return Fail(n.error());
  }
  auto statuses = StatusRows(rows);
  if (!statuses) return Fail(statuses.error());
  // Groups while keeping the sorted order: the rows (m1, u1), (m2, u3), (m1, u2) become m1 with
  // [u1, u2] and m2 with [u3].
  for (const auto& st : *statuses) out[st.message_id].push_back(st.user_id);
  return out;
}

Result<std::vector<entity::MessageStatus>> MessageStore::QueryReadDeleteStatus(
    const Ctx& ctx, std::string_view project, const std::string& user_id, const std::vector<std::string>& ids) const {
  if (ids.empty()) return std::vector<entity::MessageStatus>{};
  auto db = Db();
  if (!db) return Fail(db.error());
  sql::QueryOption q;
  // Both conditions apply, so rows of other recipients of the same messages stay out.
  q.filter = Json{{"messageId", {{"$in", IdList(ids)}}}, {"userId", user_id}};
  std::vector<sql::Row> rows;
  if (auto n = (*db)->FindFilter(ctx, project, kMessageUserTable, q, sql::Dest(rows, &StatusModel())); !n) {
    return Fail(n.error());
  }
  return StatusRows(rows);
}

Result<std::vector<entity::MessageStatus>> MessageStore::UserStatus(const Ctx& ctx, std::string_view project,
                                                                    const std::string& user_id,
                                                                    const Json& flags) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  sql::QueryOption q;
  // Anything but an object, null included, counts as no narrowing by flags.
  q.filter = flags.is_object() ? flags : Json::object();
  // Assigned after the flags are copied, so a "userId" key among them is overwritten and cannot
  // widen the query to another user.
  q.filter["userId"] = user_id;
  std::vector<sql::Row> rows;
  if (auto n = (*db)->FindFilter(ctx, project, kMessageUserTable, q, sql::Dest(rows, &StatusModel())); !n) {
    return Fail(n.error());
  }
  return StatusRows(rows);
}

Result<int64_t> MessageStore::CountUserStatus(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                              const std::string& id, const Json& flags) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  sql::QueryOption q;
  q.filter = flags.is_object() ? flags : Json::object();
  // As with the user id, these keys are set last and replace any of the same name in the flags.
  q.filter["messageId"] = id;
  q.filter["userId"] = user_id;
  return (*db)->Count(ctx, project, kMessageUserTable, q, &StatusModel());
}

Status MessageStore::SetUserStatus(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                   const std::vector<std::string>& ids, const Json& values) const {
  if (ids.empty()) return Ok();
  auto db = Db();
  if (!db) return Fail(db.error());
  sql::QueryOption q;
  q.filter = Json{{"messageId", {{"$in", IdList(ids)}}}, {"userId", user_id}};
  // A plain map: every key is written, false included.
  const sql::Row changes = values;
  // No table model is passed here, unlike in Update and Replace. Only a failed statement is
  // reported; the number of changed rows is not looked at.
  if (auto n = (*db)->UpdateFilter(ctx, project, kMessageUserTable, q, sql::Item(changes)); !n) {
    return Fail(n.error());
  }
  return Ok();
}

Status MessageStore::DeleteUserStatus(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                      const std::string& id) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  sql::QueryOption q;
  // Filters on both ids, so other recipients keep their rows and the message itself stays.
  q.filter = Json{{"messageId", id}, {"userId", user_id}};
  if (auto n = (*db)->DeleteFilter(ctx, project, kMessageUserTable, q); !n) return Fail(n.error());
  return Ok();
}

Status MessageStore::Update(const Ctx& ctx, std::string_view project, const entity::Message& row) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  // The row carries its own id, which tells the client which message to write; there is no
  // separate id argument.
  if (auto n = (*db)->UpdateModel(ctx, project, kMessageTable, sql::Item(row.ToRow(), &MessageModel())); !n) {
    return Fail(n.error());
  }
  return Ok();
}

Status MessageStore::Replace(const Ctx& ctx, std::string_view project, const entity::Message& row) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  // Columns the caller left unset are written as well, so values to be kept must be put into the
  // row beforehand, as the service does with the creation time.
  if (auto n = (*db)->ReplaceModel(ctx, project, kMessageTable, sql::Item(row.ToRow(), &MessageModel())); !n) {
    return Fail(n.error());
  }
  return Ok();
}

}  // namespace core::settings
