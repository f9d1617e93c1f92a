/*
 * Turns calls about saved queries into filters and rows for the SQL client, and rows back into
 * entities. Each operation gets its client from Db(), so a store built without a database answers
 * with an error before any SQL is tried. Reads take two steps: the saved queries first, then,
 * where creators are wanted, their users through Users(), matched by id in memory. CheckName()
 * only reports on a name; the writes don't call it, so whoever writes has to ask first.
 */
#include "record/data_record_store.h"

#include <algorithm>

#include <fmt/format.h>

#include "entity/permission.h"
#include "entity/user.h"
#include "sql/client.h"
#include "user/caller_admin.h"

namespace core::record {
namespace {

// Built on first use and kept for the life of the process. The reads and writes below pass its
// address to the client, so it has to stay a static and not become a temporary.
const sql::TableModel& Model() {
  static const sql::TableModel m = entity::DataRecord::Model();
  return m;
}
const sql::TableModel& UserModel() {
  static const sql::TableModel m = entity::User::Model();
  return m;
}

// Only these six ASCII characters count, whatever the locale. A full-width space (U+3000) is
// several bytes in UTF-8, none of them in this list, so a name made of it is not blank here.
bool DataRecordStoreIsSpace(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
}

// Returns a view into the caller's text without copying, so the result must not outlive it. Text
// of blanks only, such as " \t", shrinks to an empty view.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && DataRecordStoreIsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && DataRecordStoreIsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The dot is part of the prefix: "creator.phone" names the member "phone", while "creator_id" does
// not match and stays an ordinary column of the row.
constexpr std::string_view kCreatorPrefix = "creator.";

}  // namespace

// callers_ is built from the member db_, not the parameter, which has been moved from by then.
// This relies on db_ being declared before callers_ in the class; swapping the two would pass on
// an empty pointer.
DataRecordStore::DataRecordStore(std::shared_ptr<sql::Client> db, std::shared_ptr<const user::CallerView> callers)
    : db_(std::move(db)), callers_(user::CallerViewOr(std::move(callers), db_, nullptr, "")) {}

// The pointer is borrowed from db_ and stays owned by the store; don't keep it beyond the store's
// life.
Result<sql::Client*> DataRecordStore::Db() const {
  if (!db_) return Fail(KindError(ErrorKind::kUnavailable, "数据库未配置"));
  return db_.get();
}

// The client itself isn't used here; asking for it first makes a missing database the reported
// error, ahead of any user lookup.
Result<bool> DataRecordStore::IsAdmin(const Ctx& ctx, std::string_view project, const std::string& user_id) const {
  if (auto db = Db(); !db) return Fail(db.error());
  return user::RootOrAdminOf(callers_, ctx, project, user_id);
}

Status DataRecordStore::CheckName(const Ctx& ctx, std::string_view project, const std::string& id,
                                  const std::string& name, const std::string& type) const {
  // Trimming serves this blank test only. The filter below gets the name as given, so " A" is
  // looked up with its leading space.
  if (Trim(name).empty()) return Fail(NewResponseWithField(400, "name", kCodeNameEmpty, Json(), "名称不能为空"));
  sql::QueryOption q;
  // Leaving out the row's own id lets an update keep its name: row "7" named "A", checked again
  // with "A", does not count itself and passes.
  q.filter = Json{{"id", Json{{"$ne", id}}}, {"name", name}};
  if (!type.empty()) q.filter["type"] = type;
  auto db = Db();
  if (!db) return Fail(db.error());
  auto n = (*db)->Count(ctx, project, entity::DataRecord::TableName(), q, &Model());
  if (!n) return Fail(n.error());
  if (*n > 0) {
    return Fail(NewResponseWithField(400, "name", kCodeNameTaken, Json{{"name", name}},
                                     fmt::format("名称[{}]已被占用", name)));
  }
  return Ok();
}

// Ids without a user are simply absent from the result, and nothing here sorts it by `ids`.
// Callers have to match by id and not by position.
Result<std::vector<entity::User>> DataRecordStore::Users(const Ctx& ctx, std::string_view project,
                                                         const std::vector<std::string>& ids,
                                                         const Json& projection) const {
  sql::QueryOption q;
  q.filter = Json{{"id", Json{{"$in", ids}}}};
  q.project = projection;
  auto db = Db();
  if (!db) return Fail(db.error());
  std::vector<sql::Row> rows;
  if (auto r = (*db)->FindFilter(ctx, project, entity::User::TableName(), q, sql::Dest(rows, &UserModel())); !r) {
    return Fail(r.error());
  }
  std::vector<entity::User> users;
  users.reserve(rows.size());
  for (const auto& row : rows) {
    entity::User u;
    if (auto st = u.FromRow(row); !st) return Fail(st.error());
    // A saved query shows who made it, never that user's secrets, whatever the projection asked for.
    u.password.clear();
    // Cleared on the entity after decoding, so this holds for the null projection of Get() too,
    // which reads every column.
    u.old_pwd_list.reset();
    users.push_back(std::move(u));
  }
  return users;
}

// Splits one projection in two: ordinary keys go to the row read, creator keys to the user read.
// For example {"type":1,"creator.phone":1} reads type, creator, id and name of the rows, then id,
// name and phone of their creators.
Result<DataRecordStore::Page> DataRecordStore::Query(const Ctx& ctx, std::string_view project,
                                                     const sql::QueryOption& option) const {
  sql::QueryOption q = option;
  Json projection = Json::object();
  Json creator_projection;  // null: no creator is attached
  if (option.project.is_object()) {
    for (const auto& [key, value] : option.project.items()) {
      bool creator = key == "creator";
      bool member = key.starts_with(kCreatorPrefix);
      if (!creator && !member) {
        projection[key] = value;
        continue;
      }
      projection["creator"] = 1;
      // Created at the first creator key only, so that later ones add to it. A bare "creator", or
      // "creator." with nothing after the dot, leaves just id and name.
      if (!creator_projection.is_object()) creator_projection = Json{{"id", 1}, {"name", 1}};
      if (member && key.size() > kCreatorPrefix.size()) creator_projection[key.substr(kCreatorPrefix.size())] = value;
    }
  }
  // Set after the loop so they win over the caller's own values: "id":0 still reads the id. An
  // option without a projection object ends up with these two columns alone.
  projection["id"] = 1;
  projection["name"] = 1;
  q.project = std::move(projection);

  auto db = Db();
  if (!db) return Fail(db.error());
  std::vector<sql::Row> rows;
  auto count = (*db)->FindFilter(ctx, project, entity::DataRecord::TableName(), q, sql::Dest(rows, &Model()));
  if (!count) return Fail(count.error());

  Page page;
  // The count is the one the client reports for the filter, not the number of rows decoded below.
  page.count = *count;
  page.rows.reserve(rows.size());
  for (const auto& row : rows) {
    entity::DataRecord r;
    if (auto st = r.FromRow(row); !st) return Fail(st.error());
    page.rows.push_back(std::move(r));
  }
  if (!creator_projection.is_object()) return page;

  std::vector<std::string> ids;
  for (const auto& r : page.rows) {
    // Rows often share a creator, so each id is collected once. The linear search suits a page of
    // rows; an unlimited read with many creators would make it slow.
    if (!r.creator_id.empty() && std::find(ids.begin(), ids.end(), r.creator_id) == ids.end()) ids.push_back(r.creator_id);
  }
  // No row names a creator, so the user read with an empty "$in" list is skipped.
  if (ids.empty()) return page;
  auto users = Users(ctx, project, ids, creator_projection);
  // The separate code tells a failed creator read from a failed read of the saved queries. The
  // whole page fails, even though its rows were already read.
  if (!users) return Fail(Wrap400Err(users.error(), kCodeOwnerJoin));
  for (auto& r : page.rows) {
    for (const auto& u : *users) {
      if (u.id == r.creator_id) {
        // Each row gets its own copy, so changing one row's creator leaves the others alone. A row
        // whose creator was not found keeps its creator unset.
        r.creator = std::make_shared<entity::User>(u);
        break;
      }
    }
  }
  return page;
}

Result<entity::DataRecord> DataRecordStore::Get(const Ctx& ctx, std::string_view project,
                                                const std::string& id) const {
  // A list read by id: a project that has no saved query yet (no table) reads as a missing row, not as an error.
  sql::QueryOption q;
  q.filter = Json{{"id", id}};
  q.limit = 1;
  auto db = Db();
  if (!db) return Fail(db.error());
  std::vector<sql::Row> rows;
  if (auto r = (*db)->FindFilter(ctx, project, entity::DataRecord::TableName(), q, sql::Dest(rows, &Model())); !r) {
    return Fail(r.error());
  }
  entity::DataRecord row;
  // A missing row is a success with an empty entity, so callers have to look at the row's id
  // before using it.
  if (rows.empty()) return row;
  if (auto st = row.FromRow(rows.front()); !st) return Fail(st.error());
  if (row.creator_id.empty()) return row;
  auto users = Users(ctx, project, {row.creator_id}, Json());
  if (!users) return Fail(users.error());
  // A creator that no longer exists is no error: the row comes back without one. Moving is fine
  // because `users` is local and read no further.
  if (!users->empty()) row.creator = std::make_shared<entity::User>(std::move(users->front()));
  return row;
}

Status DataRecordStore::Insert(const Ctx& ctx, std::string_view project, const entity::DataRecord& row) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  // Only a failure is passed on; whatever else Save returns is dropped.
  auto r = (*db)->Save(ctx, project, entity::DataRecord::TableName(), sql::Item(row.ToRow(), &Model()));
  if (!r) return Fail(r.error());
  return Ok();
}

Status DataRecordStore::Update(const Ctx& ctx, std::string_view project, const entity::DataRecord& row) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  auto r = (*db)->UpdateModel(ctx, project, entity::DataRecord::TableName(), sql::Item(row.ToRow(), &Model()));
  if (!r) return Fail(r.error());
  return Ok();
}

Status DataRecordStore::Replace(const Ctx& ctx, std::string_view project, const entity::DataRecord& row) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  auto r = (*db)->ReplaceModel(ctx, project, entity::DataRecord::TableName(), sql::Item(row.ToRow(), &Model()));
  if (!r) return Fail(r.error());
  return Ok();
}

Status DataRecordStore::Delete(const Ctx& ctx, std::string_view project, const std::string& id) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  // The client's status is returned unchanged; there is no look beforehand at whether the row
  // exists or who owns it.
  return (*db)->DeleteByID(ctx, project, entity::DataRecord::TableName(), id);
}

}  // namespace core::record
