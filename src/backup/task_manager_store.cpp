/*
 * Reads and writes task rows through the SQL client and hands announcements to the message broker.
 * Rows travel as JSON objects, built by ToRow and read back by FromRow, with one shared table
 * model passed along. Get and the writes obtain the client through Db(), so a missing database
 * comes back as an error result; failures are returned to the caller and not logged here.
 */
#include "backup/task_manager_store.h"

#include "sql/client.h"

namespace core::backup {
namespace {

// Built on the first call and kept until the process ends, so the address handed out as &Model()
// stays valid across calls.
const sql::TableModel& Model() {
  static const sql::TableModel m = entity::TaskManager::Model();
  return m;
}

}  // namespace

TaskManagerStore::TaskManagerStore(std::shared_ptr<sql::Client> db, std::shared_ptr<mq::MQ> mq)
    : db_(std::move(db)), mq_(std::move(mq)) {}

// The pointer is borrowed: db_ keeps the ownership, so callers must neither delete it nor keep it
// beyond the store's life.
Result<sql::Client*> TaskManagerStore::Db() const {
  if (!db_) return Fail(KindError(ErrorKind::kUnavailable, "数据库未配置"));
  return db_.get();
}

Result<TaskManagerStore::Page> TaskManagerStore::Query(const Ctx& ctx, std::string_view project,
                                                       const sql::QueryOption& option) const {
  return QueryRows<entity::TaskManager>(ctx, db_.get(), project, option, Model());
}

Result<entity::TaskManager> TaskManagerStore::Get(const Ctx& ctx, std::string_view project,
                                                  const std::string& id) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  sql::Row found = Json::object();
  if (auto st = (*db)->FindByID(ctx, project, entity::TaskManager::TableName(), id, sql::Dest(found, &Model())); !st) {
    return Fail(st.error());
  }
  entity::TaskManager row;
  // Finding nothing is no error: the caller gets a default row and recognises it by its empty id,
  // as the service does.
  if (found.empty()) return row;
  if (auto st = row.FromRow(found); !st) return Fail(st.error());
  return row;
}

Status TaskManagerStore::Insert(const Ctx& ctx, std::string_view project, const entity::TaskManager& row) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  auto r = (*db)->Save(ctx, project, entity::TaskManager::TableName(), sql::Item(row.ToRow(), &Model()));
  if (!r) return Fail(r.error());
  return Ok();
}

Status TaskManagerStore::Update(const Ctx& ctx, std::string_view project, const entity::TaskManager& row) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  // A model update leaves out the zero values; a progress set back to 0 is a value all the same and is written on
  // its own afterwards.
  auto r = (*db)->UpdateModel(ctx, project, entity::TaskManager::TableName(), sql::Item(row.ToRow(), &Model()));
  if (!r) return Fail(r.error());
  // An unset progress is not taken for 0: with progress 40 or none there is one write, with
  // progress 0 there are two.
  if (row.progress && *row.progress == 0) {
    sql::Row zero = Json{{"progress", 0.0}};
    auto z = (*db)->Update(ctx, project, entity::TaskManager::TableName(), row.id, sql::Item(zero));
    if (!z) return Fail(z.error());
  }
  return Ok();
}

Status TaskManagerStore::Replace(const Ctx& ctx, std::string_view project, const entity::TaskManager& row) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  // The whole row is written, so a value to be kept must already be in it; the service copies the
  // stored start time in beforehand.
  auto r = (*db)->ReplaceModel(ctx, project, entity::TaskManager::TableName(), sql::Item(row.ToRow(), &Model()));
  if (!r) return Fail(r.error());
  return Ok();
}

Status TaskManagerStore::Delete(const Ctx& ctx, std::string_view project, const std::string& id) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  auto st = (*db)->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    return tx.DeleteByID(ctx, project, entity::TaskManager::TableName(), id);
  });
  // Unlike the other writes, which pass their errors on unchanged, this one wraps what the
  // transaction returns under kCodeTxFailed.
  if (!st) return Fail(Wrap400Err(st.error(), kCodeTxFailed));
  return Ok();
}

Status TaskManagerStore::Publish(const Ctx& ctx, const mq::Parts& topic, std::string_view payload) const {
  // Without a broker this is an ordinary error; the service's Resume logs it as a warning and the
  // record's change goes ahead.
  if (!mq_) return Fail(KindError(ErrorKind::kUnavailable, "消息队列未配置"));
  return mq_->Publish(ctx, topic, payload);
}

}  // namespace core::backup
