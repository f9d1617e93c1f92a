// The warning filter of a user: his record filter narrowed, table by table, to what his warning groups grant.
#include <set>

#include "entity/setting.h"
#include "sql/client.h"
#include "tabledata/permission_service.h"
#include "tabledata/permission_util.h"
#include "util/json_text.h"

namespace core::tabledata {

using perm::Text;

// The project's warning groups (settings block "warning", list "warningfilter"); none without a settings row.
Result<Json> PermissionService::WarningGroups(const Ctx& ctx, std::string_view project) const {
  sql::QueryOption q;
  std::vector<sql::Row> rows;
  auto n = deps_.db->FindFilter(ctx, project, entity::Setting::TableName(), q, sql::Dest(rows));
  if (!n) return Fail(n.error());
  if (rows.empty()) return Json::array();
  entity::Setting row;
  if (auto st = row.FromRow(rows.front()); !st) return Fail(st.error());
  if (!row.warning || row.warning->empty()) return Json::array();
  auto block = util::ParseJson(*row.warning);
  if (!block) return Fail(block.error());
  if (!block->is_object()) return Json::array();
  auto it = block->find("warningfilter");
  if (it == block->end() || !it->is_array()) return Json::array();
  return *it;
}

std::vector<FilterTableAndData> PermissionService::MergeWarningAndTableDataFilter(
    const std::vector<FilterTableAndData>& records, const std::vector<FilterTableAndData>& warnings) {
  struct Granted {
    bool all = false;
    Json ids = Json::array();
  };
  std::map<std::string, Granted> index;
  for (const auto& r : records) {
    auto [it, fresh] = index.try_emplace(r.table_id);
    if (fresh) {
      it->second.all = r.all;
      if (r.data.is_array()) it->second.ids = r.data;
      continue;
    }
    if (it->second.all || r.all || !r.data.is_array()) continue;
    for (const auto& id : r.data) perm::AddId(it->second.ids, id);
  }
  std::vector<FilterTableAndData> out;
  for (const auto& w : warnings) {
    auto it = index.find(w.table_id);
    if (it == index.end()) continue;
    if (w.all && it->second.all) {
      out.push_back(w);
      continue;
    }
    FilterTableAndData e{w.table_id, Json::array(), false};
    if (w.all) {
      for (const auto& id : it->second.ids) perm::AddId(e.data, id);
    } else if (it->second.all) {
      if (w.data.is_array()) {
        for (const auto& id : w.data) perm::AddId(e.data, id);
      }
    } else if (w.data.is_array()) {
      for (const auto& id : w.data) {
        if (perm::HasId(it->second.ids, id)) perm::AddId(e.data, id);
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<FilterTableAndData>> PermissionService::GetWarningFilterIDs(const Ctx& ctx,
                                                                               std::string_view project,
                                                                               const std::string& user_id) const {
  auto info = ReadLogin(ctx, project, user_id);
  if (!info) return Fail(info.error());
  if (info->empty()) return GetWarningFilterIDsOld(ctx, project, user_id);
  auto it = info->find("warnFilter");
  if (it == info->end()) return std::vector<FilterTableAndData>{};
  return FilterEntriesFromJson(*it);
}

Result<std::vector<FilterTableAndData>> PermissionService::GetWarningFilterIDsOld(const Ctx& ctx,
                                                                                  std::string_view project,
                                                                                  const std::string& user_id) const {
  auto groups = WarningGroups(ctx, project);
  if (!groups) return Fail(groups.error());
  auto parts = OldMerged(ctx, project, user_id, false);
  if (!parts) return Fail(parts.error());

  std::vector<FilterTableAndData> warn_entries;
  const Json own = parts->user_doc.is_object() ? parts->user_doc.value("warningFilter", Json()) : Json();
  const bool matched = perm::WarningEntries(own, *groups, warn_entries);
  if (!parts->only_node) {
    if (auto st = AddTablesWithoutDept(ctx, project, parts->list, false, {}); !st) return Fail(st.error());
  }
  if (!matched) return std::move(parts->list);
  return MergeWarningAndTableDataFilter(parts->list, warn_entries);
}

}  // namespace core::tabledata
