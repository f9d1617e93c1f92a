/*
 * Maps backup records to and from one database table. Each operation first gets the client through
 * Db, which turns a missing database into an error, and then makes a single client call. Rows read
 * as entities pass through FromRow and then KeepFractions, which needs the raw row to restore what
 * the conversion drops. Get builds on GetMap, and an unknown id travels through both as an empty
 * value and not as an error.
 */
#include "backup/backup_store.h"

#include <fmt/format.h>

#include "entity/base.h"
#include "sql/client.h"

namespace core::backup {
namespace {

const sql::TableModel& Model() {
  // Built on first use and kept for the life of the process, so the pointers to it given to
  // sql::Dest and sql::Item stay valid.
  static const sql::TableModel m = entity::Backup::Model();
  return m;
}

// The fraction of a second of a stored time text ("2024-05-01 10:00:00.5"), which the row's time reading leaves
// out: added back so that the row keeps the instant it was stored with.
void KeepFraction(const sql::Row& row, const char* column, util::Time& t) {
  if (!row.is_object() || t.IsZero()) return;
  auto it = row.find(column);
  if (it == row.end() || !it->is_string()) return;
  const auto& text = it->get_ref<const std::string&>();
  // "2024-05-01 10:00:00" fills positions 0 to 18, so the point is at 19 and a fraction needs at
  // least 21 characters.
  if (text.size() < 21 || text[19] != '.') return;
  int64_t nanos = 0;
  int digits = 0;
  for (size_t i = 20; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Digits after the ninth are skipped, which cuts the value to whole nanoseconds and keeps it
    // below one second.
    if (digits == 9) continue;
    nanos = nanos * 10 + (text[i] - '0');
    ++digits;
  }
  // When the time already has nanoseconds, the reading kept the fraction and adding it again would
  // count it twice.
  if (digits == 0 || t.Nanos() != 0) return;
  // Scales to nanoseconds: ".25" gives 25 after two digits, and seven more steps make 250000000.
  for (; digits < 9; ++digits) nanos *= 10;
  t = t.AddNanos(nanos);
}

void KeepFractions(const sql::Row& row, entity::Backup& r) {
  KeepFraction(row, "createTime", r.create_time);
  KeepFraction(row, "updateTime", r.update_time);
}

}  // namespace

std::string BackupTimeText(const util::Time& t) {
  // The zero time means unset and is formatted without the shift to local time.
  if (t.IsZero()) return entity::FormatRfc3339(t);
  std::string out = t.Local().Rfc3339();
  int32_t nanos = t.Nanos();
  if (nanos == 0 || out.size() < 19) return out;
  // Padding to nine digits keeps leading zeros: 5000 gives ".000005000", trimmed to ".000005". As
  // nanos is not zero, the trimming stops at a digit before it reaches the point.
  std::string frac = fmt::format(".{:09d}", nanos);
  while (frac.back() == '0') frac.pop_back();
  // Position 19 lies just behind the seconds, so the fraction lands before the zone.
  out.insert(19, frac);
  return out;
}

BackupStore::BackupStore(std::shared_ptr<sql::Client> db) : db_(std::move(db)) {}

// The pointer is borrowed; db_ keeps the ownership.
Result<sql::Client*> BackupStore::Db() const {
  if (!db_) return Fail(KindError(ErrorKind::kUnavailable, "数据库未配置"));
  return db_.get();
}

Result<BackupStore::Page> BackupStore::Query(const Ctx& ctx, std::string_view project,
                                             const sql::QueryOption& option) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  sql::QueryOption q = option;
  // A missing projection becomes an empty one, to which the next two lines add their columns. They
  // also overwrite a value the caller gave for "id" or "name".
  if (!q.project.is_object()) q.project = Json::object();
  q.project["id"] = 1;
  q.project["name"] = 1;
  std::vector<sql::Row> rows;
  auto count = (*db)->FindFilter(ctx, project, entity::Backup::TableName(), q, sql::Dest(rows, &Model()));
  if (!count) return Fail(count.error());
  Page page;
  page.count = *count;
  page.rows.reserve(rows.size());
  for (const auto& row : rows) {
    entity::Backup r;
    if (auto st = r.FromRow(row); !st) return Fail(st.error());
    KeepFractions(row, r);
    // Collected from the raw rows, because an entity no longer shows which columns were read.
    NoteReadColumns(row, page.read);
    page.rows.push_back(std::move(r));
  }
  return page;
}

Result<Json> BackupStore::GetMap(const Ctx& ctx, std::string_view project, const std::string& id) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  // Starts as an empty object and stays so when no row is found; Get tests for just that.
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
  // The row returned here has an empty id, by which BackupService::Delete recognises a missing
  // record.
  if (found->empty()) return row;
  if (auto st = row.FromRow(*found); !st) return Fail(st.error());
  KeepFractions(*found, row);
  return row;
}

Status BackupStore::Update(const Ctx& ctx, std::string_view project, const std::string& id, const Json& doc) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  // A plain map: every key is a column as the caller names it, zero values included.
  auto n = (*db)->Update(ctx, project, entity::Backup::TableName(), id, sql::Item(doc));
  // Only a failed call counts; the number of rows changed is not looked at.
  if (!n) return Fail(n.error());
  return Ok();
}

Result<bool> BackupStore::UpdateIfStatus(const Ctx& ctx, std::string_view project, const std::string& id,
                                         std::string_view status, const Json& doc) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  sql::QueryOption q;
  // The status is part of the update's own filter instead of being read beforehand, so this method
  // leaves no gap between a check and the write.
  q.filter = Json{{"id", id}, {"status", std::string(status)}};
  auto n = (*db)->UpdateFilter(ctx, project, entity::Backup::TableName(), q, sql::Item(doc));
  if (!n) return Fail(n.error());
  // False covers both an unknown id and a row whose status has moved on.
  return *n > 0;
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
  // Goes through the table model, which leaves out empty columns; to clear a column, use Update,
  // which takes the values as given.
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
