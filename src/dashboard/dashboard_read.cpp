// The reads of the dashboard service: one dashboard for a caller, and the list of a query option within the
// caller's view right, with the relation keys of the filter turned into the store's columns and joins.
#include <algorithm>
#include <map>

#include "dashboard/dashboard_service.h"
#include "frame/base/codes.h"
#include "frame/log/log.h"
#include "sql/secret_keys.h"
#include "sql/time_operands.h"
#include "tabledata/table_data_service.h"
#include "util/filter_build.h"

namespace core::dashboard {
namespace {

// Filter keys that name a related row by one of its fields: the relation goes into the projection.
constexpr std::string_view kRelationPrefixes[] = {"model.", "node.", "table.", "catalog.", "site.", "user."};
// Filter keys that name a related row by its id; the stored column is the key without "Id".
constexpr std::string_view kDashboardReadRelationIdKeys[] = {"nodeId",  "siteId",  "userId",
                                                             "modelId", "tableId", "catalogId"};
// The time columns whose text operands are read as local times.
constexpr std::string_view kDashboardReadTimeKeys[] = {"createTime", "modifyTime"};

bool NamesRelation(const std::string& key) {
  return std::any_of(std::begin(kRelationPrefixes), std::end(kRelationPrefixes),
                     [&key](std::string_view p) { return key.find(p) != std::string::npos; });
}

Status DashboardReadToTimes(Json& condition) {
  if (auto st = sql::TimeOperandsToTimes(condition); !st) return Fail(Wrap400Err(st.error(), kCodeTimeParse));
  return Ok();
}

}  // namespace

Result<std::vector<bool>> DashboardService::FocusMarks(const Ctx& ctx, std::string_view project,
                                                       const std::string& user_id,
                                                       const std::vector<std::string>& ids) const {
  std::vector<bool> out(ids.size(), false);
  if (ids.empty()) return out;
  // One read for the whole page: the marks of the caller on every listed dashboard.
  auto rows = d_.store->QueryDashboardFocus(ctx, project, ids, {user_id});
  if (!rows) return Fail(rows.error());
  std::map<std::string, bool> marks;
  for (const auto& r : *rows) marks[r.dashboard_id] = r.focus.value_or(false);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (auto it = marks.find(ids[i]); it != marks.end()) out[i] = it->second;
  }
  return out;
}

Status DashboardService::ReadBoundRecord(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                         const std::string& request_token, entity::Dashboard& row) const {
  if (row.table_data_id.empty() || !row.table || row.table->id.empty()) return Ok();
  // The store's copy is the raw row: what the caller is shown is only what the record layer lets him read.
  row.table_data = Json::object();
  if (request_token == kRequestTokenNone || user_id.empty() || !d_.records) return Ok();
  auto record = d_.records->Get(ctx, project, "", Json(row.table_data_id), user_id, row.table->id);
  if (!record) {
    // A record the caller cannot read is not shown; the dashboard itself still is.
    log::WithContext(ctx).Warn("读取画面关联记录失败:{}", record.error().Text());
    return Ok();
  }
  if (record->is_object()) {
    for (std::string_view key : sql::SecretKeysOf(row.table->id)) record->erase(std::string(key));
    row.table_data = std::move(*record);
  }
  return Ok();
}

Result<entity::DashboardSchema> DashboardService::Get(const Ctx& ctx, std::string_view project,
                                                      const std::string& user_id, const std::string& id,
                                                      const std::string& request_token) const {
  auto row = d_.store->Get(ctx, project, id);
  if (!row) return Fail(row.error());
  entity::DashboardSchema out;
  if (row->id.empty()) return out;
  // A caller without a token has no login context, so no itemised right can narrow what he reads.
  if (request_token != kRequestTokenNone && !user_id.empty()) {
    auto may = MayAct(ctx, project, user_id, id, Right::kView);
    if (!may) return Fail(may.error());
    if (!*may) return out;
    auto marks = FocusMarks(ctx, project, user_id, {id});
    if (!marks) return Fail(marks.error());
    row->focus = (*marks)[0];
  }
  if (auto st = ReadBoundRecord(ctx, project, user_id, request_token, *row); !st) return Fail(st.error());
  if (auto st = out.FromEntity(*row); !st) return Fail(st.error());
  return out;
}

Result<DashboardPage> DashboardService::Query(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                              const std::string& request_token, sql::QueryOption q) const {
  if (auto st = q.CheckDepth(); !st) return Fail(st.error());
  const bool anonymous = request_token == kRequestTokenNone;
  if (q.filter.is_null()) q.filter = Json::object();
  if (!q.filter.is_object()) return Fail(New400Response(kCodeStore, "查询条件不是对象"));

  // The view right: a caller limited to listed dashboards sees no other, whatever the filter says.
  std::vector<std::string> view;
  bool view_later = false;
  if (!anonymous) {
    auto list = RightList(ctx, project, user_id, Right::kView);
    if (!list) return Fail(list.error());
    if (std::optional<std::vector<std::string>> limited = std::move(*list); limited.has_value()) {
      view = std::move(*limited);
      const Json in{{"$in", view}};
      auto id = q.filter.find("id");
      auto all = q.filter.find("$and");
      if (id == q.filter.end()) {
        q.filter["id"] = in;
      } else if (all != q.filter.end() && all->is_array()) {
        all->push_back(Json{{"id", in}});
      } else if (all == q.filter.end()) {
        q.filter["$and"] = Json::array({Json{{"id", *id}}, Json{{"id", in}}});
      } else {
        // A "$and" that is no list: the restriction joins it once the filter's keys are rewritten.
        view_later = true;
      }
    }
  }

  bool want_focus = false;
  if (q.project.is_object() && !q.project.empty()) {
    want_focus = q.project.contains("focus");
  } else {
    q.project = Json::object();
  }

  if (!q.filter.empty()) {
    // The focus keys: the caller's marks narrow the filter to the dashboards they name.
    std::vector<std::string> focus_keys;
    for (const auto& [key, _] : q.filter.items()) {
      if (key.find("focus") != std::string::npos) focus_keys.push_back(key);
    }
    for (const auto& key : focus_keys) {
      auto rows = d_.store->QueryDashboardFocusValue(ctx, project, user_id, q.filter[key]);
      if (!rows) return Fail(rows.error());
      std::vector<std::string> ids;
      for (const auto& r : *rows) {
        if (!r.dashboard_id.empty()) ids.push_back(r.dashboard_id);
      }
      if (ids.empty()) return DashboardPage{};
      q.filter.erase(key);
      if (auto st = util::RelateFieldQueryToIDQuery(q.filter, "and", "$in", ids); !st) return Fail(st.error());
      want_focus = true;
    }
    util::ForEachFilterDocument(q.filter, [&q](Json& doc) {
      for (const auto& [key, _] : doc.items()) {
        if (NamesRelation(key)) q.project[key] = 1;
      }
    });
    util::RewriteFilterIdKeys(q.filter, kDashboardReadRelationIdKeys, [&q](const std::string& relation) {
      q.project[relation + ".id"] = 1;
      q.project[relation + ".name"] = 1;
    });
    if (auto st = util::RewriteFilterConditions(q.filter, kDashboardReadTimeKeys, DashboardReadToTimes); !st)
      return Fail(st.error());
  }
  if (view_later) {
    if (auto st = util::RelateFieldQueryToIDQuery(q.filter, "and", "$in", view); !st) return Fail(st.error());
  }

  auto page = d_.store->Query(ctx, project, q);
  if (!page) return Fail(page.error());
  if (!anonymous && !user_id.empty() && want_focus) {
    std::vector<std::string> ids;
    ids.reserve(page->rows.size());
    for (const auto& r : page->rows) ids.push_back(r.id);
    auto marks = FocusMarks(ctx, project, user_id, ids);
    if (!marks) return Fail(marks.error());
    for (size_t i = 0; i < page->rows.size(); ++i) page->rows[i].focus = (*marks)[i];
  }
  DashboardPage out;
  out.total = page->count;
  out.items.reserve(page->rows.size());
  for (const auto& r : page->rows) {
    entity::DashboardSchema form;
    if (auto st = form.FromEntity(r); !st) return Fail(st.error());
    out.items.push_back(std::move(form));
  }
  return out;
}

}  // namespace core::dashboard
