#include "backup/backup_cycle_store.h"

#include "access/checks.h"
#include "entity/base.h"
#include "sql/client.h"

namespace core::backup {
namespace {

const sql::TableModel& Model() {
  static const sql::TableModel m = entity::BackupCycle::Model();
  return m;
}

}  // namespace

BackupCycleStore::BackupCycleStore(std::shared_ptr<sql::Client> db) : db_(std::move(db)) {}

Result<sql::Client*> BackupCycleStore::Db() const {
  if (!db_) return Fail(KindError(ErrorKind::kUnavailable, "数据库未配置"));
  return db_.get();
}

Status BackupCycleStore::CheckName(const Ctx& ctx, std::string_view project, const std::string& id,
                                   const std::string& name) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  return access::CheckUniqueName(ctx, **db, project, entity::BackupCycle::TableName(), Model(), id, name);
}

Result<BackupCycleStore::Page> BackupCycleStore::Query(const Ctx& ctx, std::string_view project,
                                                       const sql::QueryOption& option) const {
  return QueryRows<entity::BackupCycle>(ctx, db_.get(), project, option, Model(), {"id"});
}

Result<entity::BackupCycle> BackupCycleStore::Get(const Ctx& ctx, std::string_view project,
                                                  const std::string& id) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  sql::Row found = Json::object();
  if (auto st = (*db)->FindByID(ctx, project, entity::BackupCycle::TableName(), id, sql::Dest(found, &Model())); !st) {
    return Fail(st.error());
  }
  entity::BackupCycle row;
  if (!found.is_object() || found.empty()) return row;
  if (auto st = row.FromRow(found); !st) return Fail(st.error());
  return row;
}

Status BackupCycleStore::Create(const Ctx& ctx, std::string_view project, entity::BackupCycle row) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  if (row.id.empty()) row.id = entity::NewObjectId();
  auto n = (*db)->Save(ctx, project, entity::BackupCycle::TableName(), sql::Item(row.ToRow(), &Model()));
  if (!n) return Fail(n.error());
  return Ok();
}

Status BackupCycleStore::Update(const Ctx& ctx, std::string_view project, const std::string& id,
                                entity::BackupCycle row) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  row.id = id;
  // A write by the row type skips false, and the switch must be written to turn a plan back on: the columns go as
  // a plain map of what the row carries, the switch always among them.
  const sql::Row full = row.ToRow();
  sql::Row set = sql::Row::object();
  for (const auto& [key, value] : full.items()) {
    if (key == "id" || value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) {
      continue;
    }
    set[key] = value;
  }
  set["disable"] = row.disable.value_or(false);
  const std::string_view table = entity::BackupCycle::TableName();
  auto n = (*db)->UpdateByID(ctx, project, table, id, sql::Item(set));
  if (!n && (Is(n.error(), ErrorKind::kMissingColumn) ||
             sql::IsErr((*db)->CheckErr(project, n.error()), sql::ErrUnknownColumn()))) {
    // A table made by an older row type: add the missing columns, then write once more.
    if (auto st = (*db)->UpdateTable(ctx, project, table, &Model()); !st) return Fail(st.error());
    n = (*db)->UpdateByID(ctx, project, table, id, sql::Item(set));
  }
  if (!n) return Fail(n.error());
  return Ok();
}

Status BackupCycleStore::Delete(const Ctx& ctx, std::string_view project, const std::string& id) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  return (*db)->DeleteByID(ctx, project, entity::BackupCycle::TableName(), id);
}

}  // namespace core::backup
