/*
 * Reads sites together with the dashboard and theme they point to, and writes and deletes them. A
 * list reads the sites first, gathers the related ids, then fetches each kind with one query and
 * attaches the rows by id, so the number of queries does not grow with the page. A theme that
 * cannot be found is replaced by one made from its id, so the site stays readable. A deletion runs
 * in one transaction that removes the site row and then its dashboards in rounds.
 */
#include "dashboard/site_store.h"

#include <map>

#include "dashboard/dashboard_store.h"
#include "dashboard/projection_joins.h"
#include "dashboard/store_rows.h"
#include "entity/dashboard.h"
#include "entity/table.h"
#include "sql/client.h"

namespace core::dashboard {
namespace {

// A theme read that finds no theme: the project has no theme table, or no row of the id.
bool NoTheme(const Error& e) {
  return Is(e, ErrorKind::kMissingDatabase) || Is(e, ErrorKind::kMissingTable) || e.code == errs::NotFound().code;
}

// The id doubles as the name: a site with theme id "dark" and no such row gets a theme called
// "dark".
entity::Theme Substitute(const std::string& theme_id) {
  entity::Theme t;
  t.id = theme_id;
  t.name = theme_id;
  return t;
}

// The rounds of a deletion: each takes the dashboards the site has by then, so one made while the deletion runs is
// found by the next. A site that keeps getting new dashboards faster than they go keeps the last ones.
constexpr int kDeleteRounds = 16;

}  // namespace

// `db` is copied first and moved second. That holds only while db_ is declared before rows_, as
// members are initialized in declaration order; the other way round db_ would copy an emptied
// pointer.
SiteStore::SiteStore(std::shared_ptr<sql::Client> db) : db_(db), rows_(std::move(db), entity::Site::Model()) {}

Status SiteStore::CheckName(const Ctx& ctx, std::string_view project, const std::string& id,
                            const std::string& name) const {
  return rows_.CheckName(ctx, project, id, name);
}

Result<SiteStore::Page> SiteStore::Query(const Ctx& ctx, std::string_view project,
                                         const sql::QueryOption& option) const {
  Join dashboard{"dashboard"}, theme{"theme"};
  sql::QueryOption q = option;
  // Fills the two joins through their pointers. {"theme.name": 1} leaves {"theme": 1} for the site
  // row and gives the theme join {"id": 1, "name": 1}, while the dashboard join stays unasked.
  Json rewritten = SplitJoinProjection(option.project, {&dashboard, &theme});
  // Both keys are set whatever the caller asked for, so an empty projection becomes id and name.
  rewritten["id"] = 1;
  rewritten["name"] = 1;
  q.project = std::move(rewritten);

  std::vector<sql::Row> got;
  auto total = db_->FindFilter(ctx, project, entity::Site::TableName(), q, sql::Dest(got, &ModelOf<entity::Site>()));
  if (!total) return Fail(total.error());
  Page page;
  page.total = *total;
  page.rows.reserve(got.size());
  std::vector<std::string> dashboard_ids, theme_ids;
  for (const auto& r : got) {
    entity::Site s;
    if (auto st = s.FromRow(r); !st) return Fail(st.error());
    // Ids are gathered only for a relation that was asked for and a column that is set. Sites
    // sharing a dashboard add its id more than once; the map filled below still holds it once.
    if (dashboard.Asked() && !s.dashboard_id.empty()) dashboard_ids.push_back(s.dashboard_id);
    if (theme.Asked() && !s.theme_id.empty()) theme_ids.push_back(s.theme_id);
    page.rows.push_back(std::move(s));
  }
  if (dashboard_ids.empty() && theme_ids.empty()) return page;

  // Reads the related rows of one kind into a map by id. The code passed in marks which relation
  // failed, for the read as well as for the conversion.
  auto read_kind = [&]<class R>(std::string_view table, const std::vector<std::string>& ids, const Json& proj,
                                int64_t code, std::map<std::string, R>& into) -> Status {
    // Without ids there is no query, so a relation nobody needs cannot fail the list.
    if (ids.empty()) return Ok();
    sql::QueryOption jq;
    jq.filter = Json{{"id", ids}};
    jq.project = proj;
    std::vector<sql::Row> rows;
    if (auto n = db_->FindFilter(ctx, project, table, jq, sql::Dest(rows, &ModelOf<R>())); !n) {
      return Fail(Wrap400Err(n.error(), code));
    }
    for (const auto& row : rows) {
      R r;
      if (auto st = r.FromRow(row); !st) return Fail(Wrap400Err(st.error(), code));
      // The key is copied out beforehand because the same call moves the object that owns it.
      std::string key = r.id;
      into.emplace(std::move(key), std::move(r));
    }
    return Ok();
  };
  std::map<std::string, entity::Dashboard> dashboards;
  std::map<std::string, entity::Theme> themes;
  if (auto st = read_kind(entity::Dashboard::TableName(), dashboard_ids, dashboard.project, kCodeSiteJoin, dashboards);
      !st) {
    return Fail(st.error());
  }
  if (auto st = read_kind(entity::Theme::TableName(), theme_ids, theme.project, kCodeThemeJoin, themes); !st) {
    return Fail(st.error());
  }
  for (auto& s : page.rows) {
    // A dashboard that was not found is simply not attached. Each site gets its own copy, since
    // several sites may point to the same one.
    if (auto it = dashboards.find(s.dashboard_id); it != dashboards.end()) {
      s.dashboard = std::make_shared<entity::Dashboard>(it->second);
    }
    auto it = themes.find(s.theme_id);
    s.theme = std::make_shared<entity::Theme>(it != themes.end() ? it->second : Substitute(s.theme_id));
  }
  return page;
}

Result<entity::Site> SiteStore::Get(const Ctx& ctx, std::string_view project, const std::string& id) const {
  auto raw = rows_.Get(ctx, project, id);
  if (!raw) return Fail(raw.error());
  entity::Site site;
  if (auto st = site.FromRow(*raw); !st) return Fail(st.error());
  if (!site.dashboard_id.empty()) {
    sql::Row row = sql::Row::object();
    if (auto st = db_->FindByID(ctx, project, entity::Dashboard::TableName(), site.dashboard_id,
                                sql::Dest(row, &ModelOf<entity::Dashboard>()));
        !st) {
      // Any error of the dashboard read fails the whole call, unlike the theme below, where
      // finding none is tolerated.
      return Fail(st.error());
    }
    auto d = std::make_shared<entity::Dashboard>();
    if (auto st = d->FromRow(row); !st) return Fail(st.error());
    site.dashboard = std::move(d);
  }
  if (!site.theme_id.empty()) {
    sql::Row row = sql::Row::object();
    auto st = db_->FindByID(ctx, project, entity::Theme::TableName(), site.theme_id,
                            sql::Dest(row, &ModelOf<entity::Theme>()));
    if (!st && !NoTheme(st.error())) return Fail(st.error());
    auto t = std::make_shared<entity::Theme>();
    if (st) {
      if (auto conv = t->FromRow(row); !conv) return Fail(conv.error());
    }
    // The id is empty in both cases of finding nothing: after a tolerated error, and after a read
    // that succeeded but left the row empty.
    if (t->id.empty()) *t = Substitute(site.theme_id);
    site.theme = std::move(t);
  }
  return site;
}

Status SiteStore::Save(const Ctx& ctx, std::string_view project, const entity::Site& row) const {
  return rows_.Save(ctx, project, row.ToRow());
}

Status SiteStore::UpdateModel(const Ctx& ctx, std::string_view project, const entity::Site& row) const {
  // What the call gives on success is dropped; the caller learns only whether it failed.
  if (auto n = rows_.UpdateModel(ctx, project, row.ToRow()); !n) return Fail(n.error());
  return Ok();
}

Status SiteStore::ReplaceModel(const Ctx& ctx, std::string_view project, const entity::Site& row) const {
  if (auto n = rows_.ReplaceModel(ctx, project, row.ToRow()); !n) return Fail(n.error());
  return Ok();
}

Result<std::vector<std::string>> SiteStore::DashboardIDs(const Ctx& ctx, std::string_view project,
                                                         const std::string& id) const {
  sql::QueryOption of_site;
  of_site.filter = Json{{"site", id}};
  of_site.project = Json{{"id", 1}};
  std::vector<sql::Row> rows;
  if (auto n = db_->FindFilter(ctx, project, entity::Dashboard::TableName(), of_site, sql::Dest(rows)); !n) {
    // A project without the dashboard table has no dashboards, so the answer is an empty list and
    // the rights check of a deletion has nothing to ask.
    if (Is(n.error(), ErrorKind::kMissingTable) || Is(n.error(), ErrorKind::kMissingDatabase)) {
      return std::vector<std::string>{};
    }
    return Fail(n.error());
  }
  std::vector<std::string> ids;
  for (const auto& r : rows) {
    if (auto it = r.find("id"); it != r.end() && it->is_string()) ids.push_back(it->get<std::string>());
  }
  return ids;
}

Status SiteStore::DeleteWithDashboards(const Ctx& ctx, std::string_view project, const std::string& id) const {
  // Each statement inside goes through `tx`; one sent through db_ would not belong to the
  // transaction and would not be undone with it.
  auto st = db_->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    if (auto del = tx.DeleteByID(ctx, project, entity::Site::TableName(), id); !del) return del;
    for (int round = 0; round < kDeleteRounds; ++round) {
      sql::QueryOption of_site;
      of_site.filter = Json{{"site", id}};
      of_site.project = Json{{"id", 1}};
      std::vector<sql::Row> rows;
      if (auto n = tx.FindMany(ctx, project, entity::Dashboard::TableName(), of_site, sql::Dest(rows)); !n) {
        return Fail(n.error());
      }
      std::vector<std::string> ids;
      for (const auto& r : rows) {
        if (auto it = r.find("id"); it != r.end() && it->is_string()) ids.push_back(it->get<std::string>());
      }
      // An empty read is the normal end. A site with three dashboards takes two reads: the first
      // finds and deletes the three, the second finds none and stops.
      if (ids.empty()) break;
      // One filter serves both dependent tables, as table links and focus rows name their
      // dashboard in the same column.
      sql::QueryOption of_dashboards;
      of_dashboards.filter = Json{{"dashboardId", ids}};
      if (auto n = tx.DeleteFilter(ctx, project, entity::TableDashboard::TableName(), of_dashboards); !n) {
        return Fail(n.error());
      }
      if (auto n = tx.DeleteFilter(ctx, project, entity::DashboardStatusFocus::TableName(), of_dashboards); !n) {
        return Fail(n.error());
      }
      sql::QueryOption listed;
      // The site is part of the filter again, so a listed dashboard that no longer belongs to this
      // site is not deleted here.
      listed.filter = Json{{"id", ids}, {"site", id}};
      if (auto n = tx.DeleteFilter(ctx, project, entity::Dashboard::TableName(), listed); !n) return Fail(n.error());
    }
    return Ok();
  });
  // Whichever step failed, the caller gets the one transaction code wrapped around the cause.
  if (!st) return Fail(Wrap400Err(st.error(), kCodeTxFailed));
  return Ok();
}

}  // namespace core::dashboard
