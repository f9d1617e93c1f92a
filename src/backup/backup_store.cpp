#include "backup/backup_store.h"

#include "sql/client.h"

namespace core::backup {
namespace {

const sql::TableModel& Model() {
  static const sql::TableModel m = entity::Backup::Model();
  return m;
}

}  // namespace

BackupStore::BackupStore(std::shared_ptr<sql::Client> db) : db_(std::move(db)) {}

Result<sql::Client*> BackupStore::Db() const {
  if (!db_) return Fail(KindError(ErrorKind::kUnavailable, "数据库未配置"));
  return db_.get();
}

Result<BackupStore::Page> BackupStore::Query(const Ctx& ctx, std::string_view project,
                                             const sql::QueryOption& option) const {
  return QueryRows<entity::Backup>(ctx, db_.get(), project, option, Model());
}

Result<Json> BackupStore::GetMap(const Ctx& ctx, std::string_view project, const std::string& id) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  sql::Row found = Json::object();
  if (auto st = (*db)->FindByID(ctx, project, entity::Backup::TableName(), id, sql::Dest(found, &Model())); !st) {
    return Fail(st.error());
  }
  return found;
}

Result<entity::Backup> BackupStore::Get(const Ctx& ctx, std::string_view project, const std::string& id) const {
  auto found = GetMap(ctx, project, id);
  if (!found) return Fail(found.error());
  entity::Backup row;
  if (found->empty()) return row;
  if (auto st = row.FromRow(*found); !st) return Fail(st.error());
  return row;
}

Status BackupStore::Update(const Ctx& ctx, std::string_view project, const std::string& id, const Json& doc) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  // A plain map: every key is a column as the caller names it, zero values included.
  auto n = (*db)->Update(ctx, project, entity::Backup::TableName(), id, sql::Item(doc));
  if (!n) return Fail(n.error());
  return Ok();
}

Status BackupStore::Insert(const Ctx& ctx, std::string_view project, const entity::Backup& row) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  auto n = (*db)->Save(ctx, project, entity::Backup::TableName(), sql::Item(row.ToRow(), &Model()));
  if (!n) return Fail(n.error());
  return Ok();
}

Status BackupStore::Write(const Ctx& ctx, std::string_view project, const entity::Backup& row) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  auto n = (*db)->UpdateByID(ctx, project, entity::Backup::TableName(), row.id, sql::Item(row.ToRow(), &Model()));
  if (!n) return Fail(n.error());
  return Ok();
}

Status BackupStore::Delete(const Ctx& ctx, std::string_view project, const std::string& id) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  return (*db)->DeleteByID(ctx, project, entity::Backup::TableName(), id);
}

}  // namespace core::backup
