/*
 * Decides which dashboard versions a caller may reach and passes the permitted work to the store.
 * SightOf works out the caller's reach once per operation, and Sees tests one dashboard against
 * it. Single reads and changes load the version first and then test it, while lists turn the same
 * rule into a set of allowed ids before the store runs the query. A change to Sees therefore also
 * has to hold for the dashboards that Query collects as hidden.
 */
#include "dashboard/dashboard_draft_service.h"

#include <algorithm>
#include <set>

#include "cache/caches.h"
#include "dashboard/dashboard_service.h"
#include "entity/base.h"
#include "entity/permission.h"
#include "entity/user.h"
#include "frame/base/codes.h"
#include "sql/time_operands.h"
#include "tabledata/permission_source.h"
#include "user/caller_admin.h"
#include "util/filter_build.h"
#include "util/value_util.h"

namespace core::dashboard {
namespace {

// Filter keys that name a field of the dashboard or of the owner: the join goes into the projection.
constexpr std::string_view kJoinPrefixes[] = {"dashboard.", "user."};
// Filter keys that name the dashboard or the owner by id; the stored column is the key without "Id".
constexpr std::string_view kRelationIdKeys[] = {"userId", "dashboardId"};
// The time column whose text operands are read as local times.
constexpr std::string_view kTimeKeys[] = {"createTime"};

// The prefix may stand anywhere in the key, and its dot is part of the match: "dashboard.name"
// counts as a join, "dashboardId" does not.
bool NamesJoin(const std::string& key) {
  return std::any_of(std::begin(kJoinPrefixes), std::end(kJoinPrefixes),
                     [&key](std::string_view p) { return key.find(p) != std::string::npos; });
}

// Converts the operands in place; text that cannot be read as a time is reported as a 400 error
// with its own code.
Status ToTimes(Json& condition) {
  if (auto st = sql::TimeOperandsToTimes(condition); !st) return Fail(Wrap400Err(st.error(), kCodeTimeParse));
  return Ok();
}

}  // namespace

DashboardDraftService::DashboardDraftService(DashboardDraftDeps deps) : d_(std::move(deps)) {
  // Runs after the dependencies are moved into `d_`, since it reads them from there. SightOf still
  // allows for a null view.
  d_.callers = user::CallerViewOr(d_.callers, d_.db, d_.caches, d_.root_user);
}

// Asks from the widest right to the narrowest: root user, administrator, then record filters. A
// failed check fails the whole call instead of falling through to a narrower answer.
Result<DashboardDraftService::Sight> DashboardDraftService::SightOf(const Ctx& ctx, std::string_view project,
                                                                    const std::string& user_id) const {
  Sight out;
  // The empty test matters: with no root user set, an empty `user_id` would otherwise equal it and
  // see everything.
  if (!d_.root_user.empty() && user_id == d_.root_user) {
    out.all = true;
    return out;
  }
  if (d_.callers) {
    auto admin = user::RootOrAdminOf(d_.callers, ctx, project, user_id);
    if (!admin) return Fail(admin.error());
    if (*admin) {
      out.all = true;
      return out;
    }
  }
  // Without the record filters nothing is in sight (never everything).
  if (!d_.permissions) return out;
  auto filters = d_.permissions->GetFilterIDs(ctx, project, user_id);
  if (!filters) return Fail(filters.error());
  out.filters = std::move(*filters);
  return out;
}

// Example with filters {t1, all} and {t2, data [r1]}: a dashboard on t1 is seen whatever its
// record, one on t2 with r1 is seen, one on t2 with r2 is not, and one on t3 is not.
bool DashboardDraftService::Sees(const Sight& sight, const entity::Dashboard* dashboard) {
  if (sight.all) return true;
  // Must come before the unbound case below, or a caller without filters would see the versions
  // whose dashboard has no table.
  if (sight.Nothing()) return false;
  if (dashboard == nullptr || dashboard->table_id.empty()) return true;
  // The first entry naming the table decides, as for the record reads.
  auto entry = std::find_if(sight.filters.begin(), sight.filters.end(), [&](const tabledata::FilterTableAndData& f) {
    return f.table_id == dashboard->table_id;
  });
  if (entry == sight.filters.end()) return false;
  if (entry->all) return true;
  // A dashboard bound to the table itself, with no record, needs the whole-table grant; listed
  // records do not reach it.
  if (dashboard->table_data_id.empty() || !entry->data.is_array()) return false;
  const std::vector<std::string> ids = util::InterfaceListToStringList(entry->data);
  return std::find(ids.begin(), ids.end(), dashboard->table_data_id) != ids.end();
}

Result<entity::DashboardDraft> DashboardDraftService::Writable(const Ctx& ctx, std::string_view project,
                                                               const std::string& user_id,
                                                               const std::string& id) const {
  auto sight = SightOf(ctx, project, user_id);
  if (!sight) return Fail(sight.error());
  auto row = d_.store->Get(ctx, project, id);
  if (!row) return Fail(row.error());
  // The test needs the dashboard that the store's Get attaches. An unknown id is passed on as the
  // empty row, and each caller decides: Replace and Delete answer NotFound, Update goes on.
  if (!row->id.empty() && !Sees(*sight, row->dashboard.get())) return Fail(errs::NoPerm());
  return row;
}

Status DashboardDraftService::Create(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                     entity::DashboardDraftSchema& doc) const {
  if (doc.id.empty()) doc.id = entity::NewObjectId();
  // A fresh user object replaces the one sent, so no other owner field of the document survives.
  doc.user = std::make_shared<entity::UserSchema>();
  doc.user->id = user_id;
  return d_.store->Save(ctx, project, doc.ToEntity());
}

Status DashboardDraftService::Update(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                     const std::string& id, entity::DashboardDraftSchema doc) const {
  auto stored = Writable(ctx, project, user_id, id);
  if (!stored) return Fail(stored.error());
  // Set after the check so that the version written is the one that was checked.
  doc.id = id;
  return d_.store->UpdateModel(ctx, project, doc.ToEntity());
}

Status DashboardDraftService::Replace(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                      const std::string& id, entity::DashboardDraftSchema doc) const {
  auto stored = Writable(ctx, project, user_id, id);
  if (!stored) return Fail(stored.error());
  if (stored->id.empty()) return Fail(errs::NotFound());
  doc.id = id;
  entity::DashboardDraft row = doc.ToEntity();
  // The row is written whole, so the stored creation time has to be put back after ToEntity or the
  // document's value would replace it.
  row.create_time = stored->create_time;
  return d_.store->ReplaceModel(ctx, project, row);
}

Status DashboardDraftService::Delete(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                     const std::string& id) const {
  auto stored = Writable(ctx, project, user_id, id);
  if (!stored) return Fail(stored.error());
  if (stored->id.empty()) return Fail(errs::NotFound());
  return d_.store->DeleteByID(ctx, project, id);
}

Result<entity::DashboardDraftSchema> DashboardDraftService::Get(const Ctx& ctx, std::string_view project,
                                                                const std::string& user_id,
                                                                const std::string& id) const {
  entity::DashboardDraftSchema out;
  auto sight = SightOf(ctx, project, user_id);
  if (!sight) return Fail(sight.error());
  // With nothing in sight the answer is known, and the store is not read.
  if (sight->Nothing()) return out;
  auto row = d_.store->Get(ctx, project, id);
  if (!row) return Fail(row.error());
  if (row->id.empty() || !Sees(*sight, row->dashboard.get())) return out;
  if (auto st = out.FromEntity(*row); !st) return Fail(st.error());
  return out;
}

Result<DashboardDraftPage> DashboardDraftService::Query(const Ctx& ctx, std::string_view project,
                                                        const std::string& user_id, sql::QueryOption q) const {
  // Comes before the steps below that walk and rewrite the filter.
  if (auto st = q.CheckDepth(); !st) return Fail(st.error());
  // Later steps add keys to the projection, so any other JSON type is replaced by an empty object.
  if (!q.project.is_object()) q.project = Json::object();
  if (!q.filter.is_null() && !q.filter.is_object()) return Fail(New400Response(kCodeStore, "查询条件不是对象"));

  auto sight = SightOf(ctx, project, user_id);
  if (!sight) return Fail(sight.error());
  if (sight->Nothing()) return DashboardDraftPage{};
  if (!sight->all) {
    // The dashboards out of sight, then the versions that belong to none of them: the list is ANDed with these
    // ids, so no form of the caller's filter reaches another version.
    auto bound = d_.store->BoundDashboards(ctx, project);
    if (!bound) return Fail(bound.error());
    std::set<std::string> hidden;
    // Only dashboards bound to a table need testing, as Sees accepts the unbound ones for a caller
    // who has filters.
    for (const auto& d : *bound) {
      if (!Sees(*sight, &d)) hidden.insert(d.id);
    }
    if (!hidden.empty()) {
      auto versions = d_.store->VersionDashboards(ctx, project);
      if (!versions) return Fail(versions.error());
      std::vector<std::string> ids;
      for (const auto& v : *versions) {
        // With d2 hidden and versions v1 of d1, v2 of d2 and v3 of no dashboard, the ids are v1
        // and v3. The list may end up empty and is still applied.
        if (!hidden.contains(v.dashboard_id)) ids.push_back(v.id);
      }
      if (auto st = util::RelateFieldQueryToIDQuery(q.filter, "and", "$in", ids); !st) return Fail(st.error());
    }
  }

  if (q.filter.is_null()) q.filter = Json::object();
  if (!q.filter.empty()) {
    util::ForEachFilterDocument(q.filter, [&q](Json& doc) {
      for (const auto& [key, _] : doc.items()) {
        // A filter on "dashboard.name" also puts "dashboard.name" into the projection, which is
        // what makes the store read that join.
        if (NamesJoin(key)) q.project[key] = 1;
      }
    });
    if (auto st = util::RewriteFilterConditions(q.filter, kTimeKeys, ToTimes); !st) return Fail(st.error());
    // A filter on "userId" becomes one on "user" and adds "user.id" and "user.name" to the
    // projection.
    util::RewriteFilterIdKeys(q.filter, kRelationIdKeys, [&q](const std::string& relation) {
      q.project[relation + ".id"] = 1;
      q.project[relation + ".name"] = 1;
    });
  }

  auto page = d_.store->Query(ctx, project, q);
  if (!page) return Fail(page.error());
  DashboardDraftPage out;
  out.total = page->count;
  out.items.reserve(page->rows.size());
  for (const auto& r : page->rows) {
    entity::DashboardDraftSchema form;
    // One row that cannot be converted fails the whole page, so a list is not returned with rows
    // silently left out.
    if (auto st = form.FromEntity(r); !st) return Fail(st.error());
    out.items.push_back(std::move(form));
  }
  return out;
}

}  // namespace core::dashboard
