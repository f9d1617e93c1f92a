/*
 * Maps OAuth application entities to table rows and back around the SQL client. Each read or write
 * obtains the client through Db, passes the table name and the shared column model along, and
 * returns the client's error unchanged. Client secrets pass through here as stored; hiding them is
 * left to the service above.
 */
#include "access/oauth_app_store.h"

#include "access/checks.h"
#include "sql/client.h"

namespace core::access {
namespace {

// One model serves all calls; as a static local it outlives the pointers to it that the client
// receives.
const sql::TableModel& OauthModel() {
  static const sql::TableModel m = entity::OauthApp::Model();
  return m;
}

}  // namespace

OauthAppStore::OauthAppStore(std::shared_ptr<sql::Client> db) : db_(std::move(db)) {}

// Gives a borrowed pointer that the store still owns, or an unavailable error when it was built
// without a database.
Result<sql::Client*> OauthAppStore::Db() const {
  if (!db_) return Fail(KindError(ErrorKind::kUnavailable, "数据库未配置"));
  return db_.get();
}

Status OauthAppStore::CheckName(const Ctx& ctx, std::string_view project, const std::string& id,
                                const std::string& name) const {
  // Tested before the database is obtained, so a blank name gets its own refusal even when no
  // database is configured.
  if (IsBlank(name)) return Fail(New400Response(kCodeNameEmpty, ""));
  auto db = Db();
  if (!db) return Fail(db.error());
  return CheckUniqueName(ctx, **db, project, entity::OauthApp::TableName(), OauthModel(), id, name);
}

Result<OauthAppStore::Page> OauthAppStore::Query(const Ctx& ctx, std::string_view project,
                                                 const sql::QueryOption& option) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  sql::QueryOption q = option;
  if (!q.project.is_object()) q.project = Json::object();
  // Both keys are set on the copy, whatever the caller asked for: {"clientid": 1} becomes
  // {"clientid": 1, "id": 1, "name": 1}.
  q.project["id"] = 1;
  q.project["name"] = 1;
  std::vector<sql::Row> rows;
  auto count = (*db)->FindFilter(ctx, project, entity::OauthApp::TableName(), q, sql::Dest(rows, &OauthModel()));
  if (!count) return Fail(count.error());
  Page page;
  // The total is the number the client reports, not the number of rows read into this page.
  page.count = *count;
  page.rows.reserve(rows.size());
  for (const auto& row : rows) {
    entity::OauthApp r;
    // One row that cannot be converted fails the whole query; no partial page is returned.
    if (auto st = r.FromRow(row); !st) return Fail(st.error());
    page.rows.push_back(std::move(r));
  }
  return page;
}

Result<entity::OauthApp> OauthAppStore::Get(const Ctx& ctx, std::string_view project, const std::string& id) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  sql::Row found = Json::object();
  if (auto st = (*db)->FindByID(ctx, project, entity::OauthApp::TableName(), id, sql::Dest(found, &OauthModel()));
      !st) {
    return Fail(st.error());
  }
  entity::OauthApp row;
  // Nothing was found: the empty entity is returned as a success, so callers must test its id.
  if (found.empty()) return row;
  if (auto st = row.FromRow(found); !st) return Fail(st.error());
  return row;
}

Status OauthAppStore::Insert(const Ctx& ctx, std::string_view project, const entity::OauthApp& row) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  auto r = (*db)->Save(ctx, project, entity::OauthApp::TableName(), sql::Item(row.ToRow(), &OauthModel()));
  if (!r) return Fail(r.error());
  return Ok();
}

Status OauthAppStore::Update(const Ctx& ctx, std::string_view project, const entity::OauthApp& row) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  auto r = (*db)->UpdateModel(ctx, project, entity::OauthApp::TableName(), sql::Item(row.ToRow(), &OauthModel()));
  if (!r) return Fail(r.error());
  return Ok();
}

Status OauthAppStore::Replace(const Ctx& ctx, std::string_view project, const entity::OauthApp& row) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  auto r = (*db)->ReplaceModel(ctx, project, entity::OauthApp::TableName(), sql::Item(row.ToRow(), &OauthModel()));
  if (!r) return Fail(r.error());
  return Ok();
}

// Does not look whether the record exists; the service reads it beforehand to refuse unknown ids.
Status OauthAppStore::Delete(const Ctx& ctx, std::string_view project, const std::string& id) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  return (*db)->DeleteByID(ctx, project, entity::OauthApp::TableName(), id);
}

}  // namespace core::access
