/*
 * Reads and writes the settings of one kind in a single SQL table, named and shaped by the table
 * model. Every database operation first obtains the client through one null check, then passes the
 * project and the table name along. Most calls hand the model over with the data; the partial
 * update sends a plain map instead and turns to the model only when a column is missing.
 */
#include "archive/table_data_setting_store.h"

#include <fmt/format.h>

#include "sql/client.h"

namespace core::archive {
namespace {

// An empty text is blank too, as the search then finds nothing; " a " is not, since it finds the
// "a" at index 1.
bool Blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

}  // namespace

TableDataSettingStore::TableDataSettingStore(std::shared_ptr<sql::Client> db, sql::TableModel model)
    : db_(std::move(db)), model_(std::move(model)) {}

// The pointer is borrowed from db_ and stays valid while this store holds it, so callers must not
// delete it.
Result<sql::Client*> TableDataSettingStore::Db() const {
  if (!db_) return Fail(KindError(ErrorKind::kUnavailable, "SQL存储未配置"));
  return db_.get();
}

Result<sql::Row> TableDataSettingStore::Get(const Ctx& ctx, std::string_view project, const std::string& id) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  sql::Row row = sql::Row::object();
  if (auto st = (*db)->FindByID(ctx, project, model_.name, id, sql::Dest(row, &model_)); !st) {
    return Fail(st.error());
  }
  return row;
}

Result<TableDataSettingStore::Page> TableDataSettingStore::Query(const Ctx& ctx, std::string_view project,
                                                                 sql::QueryOption q) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  // An absent projection, or one of another shape, is replaced by an object, as keys cannot be set
  // on an array. Then {"name": 1, "uid": 1} becomes {"name": 1, "id": 1}, and no projection
  // becomes {"id": 1}.
  if (!q.project.is_object()) q.project = Json::object();
  q.project["id"] = 1;
  q.project.erase("uid");
  Page page;
  auto total = (*db)->FindFilter(ctx, project, model_.name, q, sql::Dest(page.rows, &model_));
  if (!total) return Fail(total.error());
  page.total = *total;
  return page;
}

Status TableDataSettingStore::CheckName(const Ctx& ctx, std::string_view project, const std::string& id,
                                        const std::string& name) const {
  if (Blank(name)) return Fail(New400Response(kCodeNameEmpty, ""));
  auto db = Db();
  if (!db) return Fail(db.error());
  sql::QueryOption q;
  // Leaving out the setting's own row lets it be saved under its present name. If row "a1" is
  // named "x", a check for "a1" counts 0 and passes, while one for "b2" counts 1 and is refused.
  q.filter = Json{{"id", Json{{"$ne", id}}}, {"name", name}};
  auto n = (*db)->Count(ctx, project, model_.name, q, &model_);
  if (!n) return Fail(n.error());
  if (*n > 0) return Fail(New400Response(kCodeNameTaken, fmt::format("名称[{}]已被占用", name)));
  return Ok();
}

Status TableDataSettingStore::Save(const Ctx& ctx, std::string_view project, const sql::Row& row) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  if (auto n = (*db)->Save(ctx, project, model_.name, sql::Item(row, &model_)); !n) return Fail(n.error());
  return Ok();
}

Status TableDataSettingStore::UpdateModel(const Ctx& ctx, std::string_view project, const sql::Row& row) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  // The row leaves out what the change does not carry; what it holds is written, an explicit false or 0 included,
  // which a write by the row type would skip as zero values. So the columns go as a plain map, and a column the
  // table lacks is added from the row type before the one retry.
  sql::Row set = sql::Row::object();
  for (const auto& [key, value] : row.items()) {
    // The id selects the row and is not rewritten; a null stands for a value the change does not
    // carry.
    if (key == "id" || value.is_null()) continue;
    set[key] = value;
  }
  // With no column left there is nothing to write, so the change succeeds without a database call,
  // even for an id that no row has.
  if (set.empty()) return Ok();
  const Json id = row.value("id", Json(""));
  auto n = (*db)->UpdateByID(ctx, project, model_.name, id, sql::Item(set));
  // The driver's error is classified first; the search for the word "column" also catches messages
  // that the classification does not recognise.
  if (!n && (sql::IsErr((*db)->CheckErr(project, n.error()), sql::ErrUnknownColumn()) ||
             n.error().Text().find("column") != std::string::npos)) {
    if (auto st = (*db)->UpdateTable(ctx, project, model_.name, &model_); !st) return Fail(st.error());
    // The second result replaces the first, so the test below judges the last attempt and there is
    // no further retry.
    n = (*db)->UpdateByID(ctx, project, model_.name, id, sql::Item(set));
  }
  if (!n) return Fail(n.error());
  return Ok();
}

Status TableDataSettingStore::ReplaceModel(const Ctx& ctx, std::string_view project, const sql::Row& row) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  // The model goes with the row here, unlike in the partial update, because a replace covers the
  // columns the row leaves out as well.
  if (auto n = (*db)->ReplaceModel(ctx, project, model_.name, sql::Item(row, &model_)); !n) return Fail(n.error());
  return Ok();
}

Status TableDataSettingStore::DeleteByID(const Ctx& ctx, std::string_view project, const std::string& id) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  return (*db)->DeleteByID(ctx, project, model_.name, id);
}

}  // namespace core::archive
