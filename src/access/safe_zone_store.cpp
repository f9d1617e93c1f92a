/*
 * Maps safe zone entities to rows and runs them through the SQL client, with one shared table
 * model for the calls that need column information. Operations that touch the database get the
 * client from Db() first and return its error unchanged. The uniqueness checks are separate calls
 * that the service makes before a write; the write methods do not repeat them. Seed is the one
 * operation that prepares the table itself.
 */
#include "access/safe_zone_store.h"

#include <fmt/format.h>

#include "access/checks.h"
#include "sql/client.h"

namespace core::access {
namespace {

// Built on the first call and kept until the process ends, so the address passed to the client as
// &ZoneModel() stays valid. Initialization of a local static is thread-safe.
const sql::TableModel& ZoneModel() {
  static const sql::TableModel m = entity::SafeZone::Model();
  return m;
}

}  // namespace

SafeZoneStore::SafeZoneStore(std::shared_ptr<sql::Client> db) : db_(std::move(db)) {}

// A store built without a client fails on use, not on construction. The returned pointer is
// borrowed from db_ and must not outlive the store.
Result<sql::Client*> SafeZoneStore::Db() const {
  if (!db_) return Fail(KindError(ErrorKind::kUnavailable, "数据库未配置"));
  return db_.get();
}

// Counts rows with this id and makes no exception for the zone being written, so it suits creation
// only; an update would find its own row. The blank test comes first and needs no database.
Status SafeZoneStore::CheckID(const Ctx& ctx, std::string_view project, const std::string& id) const {
  if (IsBlank(id)) return Fail(New400Response(kCodeIdEmpty, ""));
  auto db = Db();
  if (!db) return Fail(db.error());
  sql::QueryOption q;
  q.filter = Json{{"id", id}};
  auto n = (*db)->Count(ctx, project, entity::SafeZone::TableName(), q, &ZoneModel());
  if (!n) return Fail(n.error());
  if (*n > 0) return Fail(New400ErrResponse(kCodeIdTaken, Json{{"id", id}}, fmt::format("编号[{}]已被占用", id)));
  return Ok();
}

Status SafeZoneStore::CheckName(const Ctx& ctx, std::string_view project, const std::string& id,
                                const std::string& name) const {
  if (IsBlank(name)) return Fail(New400Response(kCodeNameEmpty, ""));
  auto db = Db();
  if (!db) return Fail(db.error());
  return CheckUniqueName(ctx, **db, project, entity::SafeZone::TableName(), ZoneModel(), id, name);
}

Result<SafeZoneStore::Page> SafeZoneStore::Query(const Ctx& ctx, std::string_view project,
                                                 const sql::QueryOption& option) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  sql::QueryOption q = option;
  // A projection that is not an object is replaced, as the keys below need one. {"num": 1} becomes
  // num, id and name; an absent projection ends as id and name only. A caller's "name": 0 is
  // overwritten with 1.
  if (!q.project.is_object()) q.project = Json::object();
  q.project["id"] = 1;
  q.project["name"] = 1;
  std::vector<sql::Row> rows;
  auto count = (*db)->FindFilter(ctx, project, entity::SafeZone::TableName(), q, sql::Dest(rows, &ZoneModel()));
  if (!count) return Fail(count.error());
  Page page;
  page.count = *count;
  page.rows.reserve(rows.size());
  for (const auto& row : rows) {
    entity::SafeZone r;
    if (auto st = r.FromRow(row); !st) return Fail(st.error());
    page.rows.push_back(std::move(r));
  }
  return page;
}

Result<entity::SafeZone> SafeZoneStore::Get(const Ctx& ctx, std::string_view project, const std::string& id) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  // Starts as an empty object, so that a lookup that finds nothing can be told from a row. The
  // default entity returned then has an empty id, which the service's Get and Delete test for.
  sql::Row found = Json::object();
  if (auto st = (*db)->FindByID(ctx, project, entity::SafeZone::TableName(), id, sql::Dest(found, &ZoneModel())); !st) {
    return Fail(st.error());
  }
  entity::SafeZone row;
  if (found.empty()) return row;
  if (auto st = row.FromRow(found); !st) return Fail(st.error());
  return row;
}

Result<int64_t> SafeZoneStore::Count(const Ctx& ctx, std::string_view project, const sql::QueryOption& option) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  return (*db)->Count(ctx, project, entity::SafeZone::TableName(), option, &ZoneModel());
}

Status SafeZoneStore::Insert(const Ctx& ctx, std::string_view project, const entity::SafeZone& row) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  auto r = (*db)->Save(ctx, project, entity::SafeZone::TableName(), sql::Item(row.ToRow(), &ZoneModel()));
  if (!r) return Fail(r.error());
  return Ok();
}

Status SafeZoneStore::Update(const Ctx& ctx, std::string_view project, const entity::SafeZone& row) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  auto r = (*db)->UpdateModel(ctx, project, entity::SafeZone::TableName(), sql::Item(row.ToRow(), &ZoneModel()));
  if (!r) return Fail(r.error());
  return Ok();
}

Status SafeZoneStore::Replace(const Ctx& ctx, std::string_view project, const entity::SafeZone& row) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  auto r = (*db)->ReplaceModel(ctx, project, entity::SafeZone::TableName(), sql::Item(row.ToRow(), &ZoneModel()));
  if (!r) return Fail(r.error());
  return Ok();
}

Status SafeZoneStore::Delete(const Ctx& ctx, std::string_view project, const std::string& id) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  return (*db)->DeleteByID(ctx, project, entity::SafeZone::TableName(), id);
}

Status SafeZoneStore::Seed(const Ctx& ctx, std::string_view project, const std::vector<entity::SafeZone>& rows) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  // A project that has no database yet gets one: the list of a new project seeds it.
  if (auto st = (*db)->UpdateTable(ctx, project, entity::SafeZone::TableName(), &ZoneModel()); !st) {
    // Only a missing database is recovered from; any other failure to prepare the table ends the
    // seeding.
    if (!Is(st.error(), ErrorKind::kMissingDatabase)) return Fail(st.error());
    if (auto created = (*db)->CreateDB(ctx, project); !created) return Fail(created.error());
    // The first attempt had no database to work in, so the table step runs again after CreateDB. A
    // second failure is final.
    if (auto again = (*db)->UpdateTable(ctx, project, entity::SafeZone::TableName(), &ZoneModel()); !again) {
      return Fail(again.error());
    }
  }
  std::vector<sql::Row> items;
  items.reserve(rows.size());
  for (const auto& r : rows) items.push_back(r.ToRow());
  // The table is prepared outside this transaction, so a failed insert leaves it in place but
  // empty, and the next list counts 0 and seeds again.
  auto st = (*db)->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    for (const auto& item : items) {
      // Inserts must go through tx, not the outer client, to belong to the transaction. Returning
      // the error stops the loop at the first failing row and makes the whole set fail.
      auto r = tx.Create(ctx, project, entity::SafeZone::TableName(), sql::Item(item, &ZoneModel()));
      if (!r) return Fail(r.error());
    }
    return Ok();
  });
  if (!st) return Fail(Wrap400Err(st.error(), kCodeTxFailed));
  return Ok();
}

}  // namespace core::access
