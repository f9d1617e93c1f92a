/*
 * Answers whether an id, name or uid is still free in a project's system variable table, and reads
 * the variables singly or by page. The checks reject blank input before they touch the database,
 * then ask the SQL client for rows that already hold the value; success means no such row was
 * found at that moment. Both uid checks share one routine and differ only in the filter they hand
 * it. Failures travel back as error results, and the Redis client is only kept and handed out, not
 * used by the checks or reads.
 */
#include "settings/system_variable_store.h"

#include <fmt/format.h>

#include "sql/client.h"
#include "util/checks.h"

namespace core::settings {
namespace {

// Built once on first use and kept until the program ends, so the pointers to it passed to the
// client stay valid.
const sql::TableModel& VariableModel() {
  static const sql::TableModel m = entity::SystemVariable::Model();
  return m;
}

// Emptiness is judged on the trimmed text; lookups and the character test use the text as sent.
bool VariableBlank(std::string_view s) {
  for (unsigned char ch : s) {
    if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r' && ch != '\v' && ch != '\f') return false;
  }
  // Reached for an empty text too, which therefore counts as blank.
  return true;
}

// The format arrives as a parameter, so fmt cannot check it at compile time and needs the runtime
// wrapper; each caller must pass a text with one placeholder.
Error Taken(int64_t code, const char* format, const std::string& what) {
  return New400Response(code, fmt::format(fmt::runtime(format), what));
}

}  // namespace

SystemVariableStore::SystemVariableStore(std::shared_ptr<sql::Client> db, std::shared_ptr<redis::Client> redis)
    : db_(std::move(db)), redis_(std::move(redis)) {}

// The pointer is borrowed: the store's shared pointer keeps the client alive, so callers must not
// delete it.
Result<sql::Client*> SystemVariableStore::Db() const {
  if (!db_) return Fail(KindError(ErrorKind::kUnavailable, "系统变量存储未配置数据库"));
  return db_.get();
}

Result<redis::Client*> SystemVariableStore::Redis() const {
  if (!redis_) return Fail(KindError(ErrorKind::kUnavailable, "系统变量存储未配置缓存"));
  return redis_.get();
}

Result<int64_t> SystemVariableStore::CountWhere(const Ctx& ctx, std::string_view project, Json filter) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  sql::QueryOption q;
  q.filter = std::move(filter);
  // A project whose database or table is missing counts 0, so the id and name checks pass there.
  return (*db)->Count(ctx, project, kSystemVariableTable, q, &VariableModel());
}

Status SystemVariableStore::CheckID(const Ctx& ctx, std::string_view project, const std::string& id) const {
  if (VariableBlank(id)) return Fail(New400Response(kCodeIdEmpty, ""));
  auto n = CountWhere(ctx, project, Json{{"id", id}});
  if (!n) return Fail(n.error());
  if (*n > 0) return Fail(Taken(kCodeIdTaken, "编号[{}]已被占用", id));
  return Ok();
}

Status SystemVariableStore::CheckName(const Ctx& ctx, std::string_view project, const std::string& id,
                                      const std::string& name) const {
  if (VariableBlank(name)) return Fail(New400Response(kCodeNameEmpty, ""));
  // The variable's own row is left out, so saving "v1" under its present name passes, while the
  // same name on "v2" is refused.
  auto n = CountWhere(ctx, project, Json{{"id", {{"$ne", id}}}, {"name", name}});
  if (!n) return Fail(n.error());
  if (*n > 0) return Fail(Taken(kCodeNameTaken, "名称[{}]已被占用", name));
  return Ok();
}

Status SystemVariableStore::CheckUIDFilter(const Ctx& ctx, std::string_view project, const std::string& uid,
                                           Json filter, std::string* holder) const {
  // Cleared before any early return, so a caller never reads an id left from a previous call.
  if (holder != nullptr) holder->clear();
  if (VariableBlank(uid)) return Fail(New400Response(kCodeIdEmpty, ""));
  if (util::HasSpecialCharacterUidSystemVar(uid)) {
    return Fail(New400Response(kCodeVariableUIDCharacter, std::string(kVariableUIDCharacterText)));
  }
  auto db = Db();
  if (!db) return Fail(db.error());
  sql::QueryOption q;
  q.filter = std::move(filter);
  q.project = Json{{"id", 1}};
  std::vector<sql::Row> rows;
  auto n = (*db)->FindFilter(ctx, project, kSystemVariableTable, q, sql::Dest(rows, &VariableModel()));
  if (!n) return Fail(n.error());
  // The rows decide, not the returned count, which is a total only when the option asks for one.
  if (rows.empty()) return Ok();
  if (holder != nullptr) {
    // Without a text id in the row the holder stays empty, yet the uid is still refused.
    if (auto it = rows.front().find("id"); it != rows.front().end() && it->is_string()) *holder = it->get<std::string>();
  }
  return Fail(Taken(kCodeIdTaken, "编号[{}]已被占用", uid));
}

Status SystemVariableStore::CheckUID(const Ctx& ctx, std::string_view project, const std::string& uid,
                                     std::string* holder) const {
  return CheckUIDFilter(ctx, project, uid, Json{{"uid", uid}}, holder);
}

Status SystemVariableStore::CheckUIDWithID(const Ctx& ctx, std::string_view project, const std::string& id,
                                           const std::string& uid, std::string* holder) const {
  // If row "7" holds uid "a1", checking "a1" for id "7" passes, and for id "8" fails with holder
  // "7".
  return CheckUIDFilter(ctx, project, uid, Json{{"id", {{"$ne", id}}}, {"uid", uid}}, holder);
}

Result<SystemVariableStore::Page> SystemVariableStore::Query(const Ctx& ctx, std::string_view project,
                                                             const sql::QueryOption& option) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  sql::QueryOption q = option;
  if (!q.project.is_object()) q.project = Json::object();
  for (const char* key : {"id", "name", "uid", "type"}) q.project[key] = 1;
  // Dropped even when the caller's projection names it.
  q.project.erase("icon");
  std::vector<sql::Row> rows;
  auto count = (*db)->FindFilter(ctx, project, kSystemVariableTable, q, sql::Dest(rows, &VariableModel()));
  if (!count) return Fail(count.error());
  Page page;
  page.count = *count;
  page.rows.reserve(rows.size());
  for (const auto& r : rows) {
    entity::SystemVariable row;
    // One row that cannot be converted fails the whole page.
    if (auto st = row.FromRow(r); !st) return Fail(st.error());
    page.rows.push_back(std::move(row));
  }
  return page;
}

Result<entity::SystemVariable> SystemVariableStore::Get(const Ctx& ctx, std::string_view project,
                                                        const std::string& id) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  sql::Row r;
  if (auto st = (*db)->FindByID(ctx, project, kSystemVariableTable, Json(id), sql::Dest(r, &VariableModel())); !st) {
    return Fail(st.error());
  }
  entity::SystemVariable row;
  // A read that finds nothing leaves the map empty, which gives a default variable rather than an
  // error.
  if (r.empty()) return row;
  if (auto st = row.FromRow(r); !st) return Fail(st.error());
  return row;
}

}  // namespace core::settings
