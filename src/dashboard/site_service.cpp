/*
 * Stands between the site handlers and the store. A write checks the name where one has to be
 * checked, then turns the form into a row and hands it on, so a failure in either step leaves the
 * store untouched. A list rewrites the caller's filter in place and notes in the projection which
 * related rows it implies; the store does the joining from there. Both deletions first make sure
 * the site exists and end in the same store call, differing in the rights check between.
 */
#include "dashboard/site_service.h"

#include <algorithm>

#include "dashboard/dashboard_service.h"
#include "entity/base.h"
#include "frame/auth/http/caller.h"
#include "sql/time_operands.h"
#include "util/filter_build.h"

namespace core::dashboard {
namespace {

// Filter keys that name a field of a joined row: the join goes into the projection.
constexpr std::string_view kJoinPrefixes[] = {"theme.", "dashboard."};
// Filter keys that name a related row by its id; the column is the key without its first "Id".
constexpr std::string_view kIdKeys[] = {"nodeId",   "userId",    "eventId",     "tableId",       "themeId",
                                        "reportId", "warningId", "dashboardId", "confirmUserId", "eventHandlerId"};
constexpr std::string_view kTimeKeys[] = {"createTime"};

// The dot is part of what is matched: "theme.name" asks for the join, a bare "theme" does not.
bool NamesJoin(const std::string& key) {
  return std::any_of(std::begin(kJoinPrefixes), std::end(kJoinPrefixes),
                     [&key](std::string_view p) { return key.find(p) != std::string::npos; });
}

Status ToTimes(Json& condition) {
  if (auto st = sql::TimeOperandsToTimes(condition); !st) return Fail(Wrap400Err(st.error(), kCodeTimeParse));
  return Ok();
}

// Whether a document of the top-level "$and" list names "warningId": its name is joined there too.
bool WarningIdInAnd(const Json& filter) {
  auto all = filter.find("$and");
  if (all == filter.end() || !all->is_array()) return false;
  return std::any_of(all->begin(), all->end(),
                     [](const Json& doc) { return doc.is_object() && doc.contains("warningId"); });
}

}  // namespace

SiteService::SiteService(std::shared_ptr<const SiteStore> store, std::shared_ptr<const DashboardService> dashboards)
    : store_(std::move(store)), dashboards_(std::move(dashboards)) {}

Status SiteService::Create(const Ctx& ctx, std::string_view project, Form& doc) const {
  // The id is settled before the name check because that check takes it. It is written into the
  // caller's document, so it stays there even when a later step fails.
  if (doc.id.empty()) doc.id = entity::NewObjectId();
  if (auto st = store_->CheckName(ctx, project, doc.id, doc.name); !st) return Fail(WithField(st.error(), "name"));
  auto row = doc.ToEntity();
  if (!row) return Fail(row.error());
  return store_->Save(ctx, project, *row);
}

Status SiteService::Update(const Ctx& ctx, std::string_view project, const std::string& id, Form doc) const {
  // The argument wins over an id sent in the document, so a body cannot redirect the write to
  // another site.
  doc.id = id;
  if (!doc.name.empty()) {
    if (auto st = store_->CheckName(ctx, project, id, doc.name); !st) return Fail(WithField(st.error(), "name"));
  }
  auto row = doc.ToEntity();
  if (!row) return Fail(row.error());
  return store_->UpdateModel(ctx, project, *row);
}

Status SiteService::Replace(const Ctx& ctx, std::string_view project, const std::string& id, Form doc) const {
  doc.id = id;
  if (!doc.name.empty()) {
    if (auto st = store_->CheckName(ctx, project, id, doc.name); !st) return Fail(WithField(st.error(), "name"));
  }
  auto stored = store_->Get(ctx, project, id);
  if (!stored) return Fail(stored.error());
  // A missing site comes back as a row with an empty id rather than as an error, so this test is
  // what stops a replacement from going on without a stored site.
  if (stored->id.empty()) return Fail(errs::NotFound());
  auto row = doc.ToEntity();
  if (!row) return Fail(row.error());
  // Set after the conversion, so a creation time sent in the document is overwritten by the stored
  // one.
  row->create_time = stored->create_time;
  return store_->ReplaceModel(ctx, project, *row);
}

Result<SiteService::Form> SiteService::Get(const Ctx& ctx, std::string_view project, const std::string& id) const {
  auto row = store_->Get(ctx, project, id);
  if (!row) return Fail(row.error());
  Form out;
  if (auto st = out.FromEntity(*row); !st) return Fail(st.error());
  return out;
}

Result<Page<SiteService::Form>> SiteService::Query(const Ctx& ctx, std::string_view project, sql::QueryOption q) const {
  // The steps below add keys to the projection, so it has to be an object before the filter is
  // walked.
  if (!q.project.is_object()) q.project = Json::object();
  if (q.filter.is_null() || (q.filter.is_object() && q.filter.empty())) {
    q.filter = Json::object();
  } else {
    util::ForEachFilterDocument(q.filter, [&q](Json& doc) {
      for (const auto& [key, _] : doc.items()) {
        if (NamesJoin(key)) q.project[key] = 1;
      }
    });
    // The warning's name is joined only for a "warningId" inside the top-level "$and" list.
    if (WarningIdInAnd(q.filter)) q.project["warning.name"] = 1;
    // For "themeId" the callback gets "theme" and asks for "theme.id" and "theme.name". "warning"
    // gets only its id here, since its name depends on the check above, which has to run while the
    // key still reads "warningId".
    util::RewriteFilterIdKeys(q.filter, kIdKeys, [&q](const std::string& column) {
      q.project[column + ".id"] = 1;
      if (column != "warning") q.project[column + ".name"] = 1;
    });
    if (auto st = util::RewriteFilterConditions(q.filter, kTimeKeys, ToTimes); !st) return Fail(st.error());
  }
  auto page = store_->Query(ctx, project, q);
  if (!page) return Fail(page.error());
  Page<Form> out;
  out.total = page->total;
  out.items.reserve(page->rows.size());
  for (const auto& r : page->rows) {
    Form f;
    // One row that cannot be converted fails the whole page; no shortened list is returned.
    if (auto st = f.FromEntity(r); !st) return Fail(st.error());
    out.items.push_back(std::move(f));
  }
  return out;
}

Status SiteService::DeleteAs(const Ctx& ctx, std::string_view project, const std::string& id,
                             const std::string& user_id) const {
  if (user_id.empty()) return Fail(auth::MissingTokenError());
  auto stored = store_->Get(ctx, project, id);
  if (!stored) return Fail(stored.error());
  if (stored->id.empty()) return Fail(errs::NotFound());
  if (dashboards_) {
    auto ids = store_->DashboardIDs(ctx, project, id);
    if (!ids) return Fail(ids.error());
    // Rights are asked for all the site's dashboards before the store deletes anything, and the
    // first refusal ends the call. With dashboards A and B where only B is refused, A is kept too.
    for (const auto& dashboard : *ids) {
      auto may = dashboards_->MayAct(ctx, project, user_id, dashboard, Right::kDelete);
      // A failed rights lookup is passed on as its own error; only a definite no becomes the 401
      // that names the dashboard.
      if (!may) return Fail(may.error());
      if (!*may) return Fail(NewResponse(401, 401, Json(), "用户没有删除该站点下画面[" + dashboard + "]的权限"));
    }
  }
  return store_->DeleteWithDashboards(ctx, project, id);
}

// Takes no user and asks for no dashboard rights; a call made on behalf of a user belongs in
// DeleteAs.
Status SiteService::Delete(const Ctx& ctx, std::string_view project, const std::string& id) const {
  auto stored = store_->Get(ctx, project, id);
  if (!stored) return Fail(stored.error());
  if (stored->id.empty()) return Fail(errs::NotFound());
  return store_->DeleteWithDashboards(ctx, project, id);
}

}  // namespace core::dashboard
