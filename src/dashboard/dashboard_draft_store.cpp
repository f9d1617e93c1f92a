/*
 * Reads and writes version rows through the SQL client and attaches their owner and dashboard. The
 * joins are separate reads by id, made after the versions are loaded: Get attaches both records,
 * Query only those its projection asks for. No caller is checked here; the service does that,
 * using BoundDashboards and VersionDashboards to work out what a list may contain. Rows pass
 * through the entity model in both directions, and a failed read or conversion is returned as an
 * error.
 */
#include "dashboard/dashboard_draft_store.h"

#include <map>
#include <set>

#include "dashboard/dashboard_store.h"
#include "dashboard/projection_joins.h"
#include "dashboard/store_rows.h"
#include "entity/user.h"
#include "sql/client.h"

namespace core::dashboard {
namespace {

// An owner is shown to whoever reads the version: never with the password digest or its history.
void Scrub(entity::User& u) {
  // Changes only the object in memory; the stored user row keeps both values.
  u.password.clear();
  u.old_pwd_list.reset();
}

// Reads the rows of `table` whose ids are listed, with the projection, keyed by id.
template <class R>
Result<std::map<std::string, R>> ReadByIds(sql::Client& db, const Ctx& ctx, std::string_view project,
                                           std::string_view table, const std::set<std::string>& ids,
                                           const Json& projection) {
  std::map<std::string, R> out;
  // No ids means no query at all. Query relies on this for a join that was not asked for.
  if (ids.empty()) return out;
  sql::QueryOption q;
  q.filter = Json{{"id", std::vector<std::string>(ids.begin(), ids.end())}};
  // The result is keyed by the id of each row, so a projection given here has to bring the id
  // along.
  q.project = projection;
  std::vector<sql::Row> rows;
  if (auto n = db.FindFilter(ctx, project, table, q, sql::Dest(rows, &ModelOf<R>())); !n) return Fail(n.error());
  auto typed = RowsOf<R>(rows);
  if (!typed) return Fail(typed.error());
  for (auto& r : *typed) {
    // The key is copied out first because the next line moves the row away. Should an id come
    // twice, emplace keeps the first row.
    std::string key = r.id;
    out.emplace(std::move(key), std::move(r));
  }
  return out;
}

}  // namespace

DashboardDraftStore::DashboardDraftStore(std::shared_ptr<sql::Client> db) : db_(std::move(db)) {}

Result<entity::DashboardDraft> DashboardDraftStore::Get(const Ctx& ctx, std::string_view project,
                                                        const std::string& id) const {
  entity::DashboardDraft out;
  sql::Row row = sql::Row::object();
  if (auto st = db_->FindByID(ctx, project, entity::DashboardDraft::TableName(), id,
                              sql::Dest(row, &ModelOf<entity::DashboardDraft>()));
      !st) {
    return Fail(st.error());
  }
  // An unknown id is not an error: the row stays empty and so does the returned entity, which the
  // service recognises by its empty id.
  if (row.empty()) return out;
  if (auto st = out.FromRow(row); !st) return Fail(st.error());

  // The owner and the dashboard by id: a row (or a whole table) that is gone reads as an empty record, a failed
  // read is the read's failure.
  if (!out.user_id.empty()) {
    // The user is read without a projection, so the password fields have to be removed by Scrub
    // before the record is attached.
    auto users = ReadByIds<entity::User>(*db_, ctx, project, entity::User::TableName(), {out.user_id}, Json());
    if (!users) return Fail(users.error());
    auto u = std::make_shared<entity::User>();
    if (auto it = users->find(out.user_id); it != users->end()) *u = std::move(it->second);
    Scrub(*u);
    out.user = std::move(u);
  }
  if (!out.dashboard_id.empty()) {
    auto pages =
        ReadByIds<entity::Dashboard>(*db_, ctx, project, entity::Dashboard::TableName(), {out.dashboard_id}, Json());
    if (!pages) return Fail(pages.error());
    auto d = std::make_shared<entity::Dashboard>();
    if (auto it = pages->find(out.dashboard_id); it != pages->end()) *d = std::move(it->second);
    // Attached even when the dashboard is gone. Its empty table id then makes the version count as
    // unbound in the service's visibility test.
    out.dashboard = std::move(d);
  }
  return out;
}

Result<DashboardDraftStore::Page> DashboardDraftStore::Query(const Ctx& ctx, std::string_view project,
                                                             const sql::QueryOption& option) const {
  Join dashboard{"dashboard"}, user{"user"};
  sql::QueryOption q = option;
  // Separates the version's own columns from those of the two joins, filling `dashboard.project`
  // and `user.project`. The erasures below must therefore follow it.
  Json columns = SplitJoinProjection(option.project, {&dashboard, &user});
  // The id is read whatever the projection leaves out.
  columns["id"] = 1;
  columns.erase("uid");
  // Whatever the projection asks of the owner, his password digest is not read.
  user.project.erase("password");
  user.project.erase("oldPwdList");
  q.project = std::move(columns);

  std::vector<sql::Row> rows;
  auto total = db_->FindFilter(ctx, project, entity::DashboardDraft::TableName(), q,
                               sql::Dest(rows, &ModelOf<entity::DashboardDraft>()));
  if (!total) return Fail(total.error());
  auto list = RowsOf<entity::DashboardDraft>(rows);
  if (!list) return Fail(list.error());
  Page page;
  page.count = *total;
  page.rows = std::move(*list);

  // Sets fold repeated ids: three versions of d1, d1 and d2 lead to one read for d1 and d2. A join
  // that was not asked for leaves its set empty, so the lookups below find nothing.
  std::set<std::string> dashboard_ids, user_ids;
  for (const auto& r : page.rows) {
    if (dashboard.Asked() && !r.dashboard_id.empty()) dashboard_ids.insert(r.dashboard_id);
    if (user.Asked() && !r.user_id.empty()) user_ids.insert(r.user_id);
  }
  auto pages = ReadByIds<entity::Dashboard>(*db_, ctx, project, entity::Dashboard::TableName(), dashboard_ids,
                                            dashboard.project);
  // Each join wraps its failure with its own code, so the answer tells which of the two reads
  // failed.
  if (!pages) return Fail(Wrap400Err(pages.error(), kCodeDashboardRead));
  auto users = ReadByIds<entity::User>(*db_, ctx, project, entity::User::TableName(), user_ids, user.project);
  if (!users) return Fail(Wrap400Err(users.error(), kCodeOwnerJoin));
  for (auto& r : page.rows) {
    if (auto it = pages->find(r.dashboard_id); it != pages->end()) {
      // Copied, not moved, because several versions may share one dashboard or owner, and a move
      // would leave the later ones an emptied record. Unlike in Get, a record that is gone
      // attaches nothing.
      r.dashboard = std::make_shared<entity::Dashboard>(it->second);
    }
    if (auto it = users->find(r.user_id); it != users->end()) {
      r.user = std::make_shared<entity::User>(it->second);
      // Runs on each copy as a second guard, independent of what the projection named.
      Scrub(*r.user);
    }
  }
  return page;
}

Status DashboardDraftStore::Save(const Ctx& ctx, std::string_view project, const entity::DashboardDraft& row) const {
  // The value returned on success is dropped; callers learn only whether the write failed.
  auto n = db_->Save(ctx, project, entity::DashboardDraft::TableName(),
                     sql::Item(row.ToRow(), &ModelOf<entity::DashboardDraft>()));
  if (!n) return Fail(n.error());
  return Ok();
}

Status DashboardDraftStore::UpdateModel(const Ctx& ctx, std::string_view project,
                                        const entity::DashboardDraft& row) const {
  // The target is named by the id inside the row, so the caller has to set it first. The success
  // value is dropped, so a write that matched no row is not reported from here.
  auto n = db_->UpdateModel(ctx, project, entity::DashboardDraft::TableName(),
                            sql::Item(row.ToRow(), &ModelOf<entity::DashboardDraft>()));
  if (!n) return Fail(n.error());
  return Ok();
}

Status DashboardDraftStore::ReplaceModel(const Ctx& ctx, std::string_view project,
                                         const entity::DashboardDraft& row) const {
  // As with UpdateModel, the row carries its own id. The service looks the version up beforehand,
  // as this method does not report a missing one.
  auto n = db_->ReplaceModel(ctx, project, entity::DashboardDraft::TableName(),
                             sql::Item(row.ToRow(), &ModelOf<entity::DashboardDraft>()));
  if (!n) return Fail(n.error());
  return Ok();
}

Status DashboardDraftStore::DeleteByID(const Ctx& ctx, std::string_view project, const std::string& id) const {
  return db_->DeleteByID(ctx, project, entity::DashboardDraft::TableName(), id);
}

Result<std::vector<entity::Dashboard>> DashboardDraftStore::BoundDashboards(const Ctx& ctx,
                                                                             std::string_view project) const {
  sql::QueryOption q;
  // "$ne" is never met by a null column: the dashboards with a table id that is neither null nor empty.
  q.filter = Json{{"table", Json{{"$ne", ""}}}};
  // These are the id and the two bindings the service's visibility test reads. Without "tableData"
  // a dashboard bound to a record would look bound to its table alone and be hidden from callers
  // granted just that record.
  q.project = Json{{"id", 1}, {"table", 1}, {"tableData", 1}};
  std::vector<sql::Row> rows;
  if (auto n = db_->FindFilter(ctx, project, entity::Dashboard::TableName(), q,
                               sql::Dest(rows, &ModelOf<entity::Dashboard>()));
      !n) {
    return Fail(n.error());
  }
  return RowsOf<entity::Dashboard>(rows);
}

Result<std::vector<entity::DashboardDraft>> DashboardDraftStore::VersionDashboards(const Ctx& ctx,
                                                                                    std::string_view project) const {
  sql::QueryOption q;
  // There is no filter, so every version of the project is read, and the projection keeps each row
  // down to its id and its dashboard. The service calls this only when some dashboard is hidden
  // from the caller.
  q.project = Json{{"id", 1}, {"dashboard", 1}};
  std::vector<sql::Row> rows;
  if (auto n = db_->FindFilter(ctx, project, entity::DashboardDraft::TableName(), q,
                               sql::Dest(rows, &ModelOf<entity::DashboardDraft>()));
      !n) {
    return Fail(n.error());
  }
  return RowsOf<entity::DashboardDraft>(rows);
}

}  // namespace core::dashboard
