/*
 * Keeps one constant table with a row per module file and hands it out in key order, in export
 * order and in restore order. The two sorted views are vectors of pointers into that table, each
 * built on its first request and then reused, so an entry reached by any route is the same object
 * and stays valid while the program runs. Lookup by key is plain indexing and rests on the
 * compile-time check that rows and keys line up; lookup by file name scans the rows.
 */
#include "backup/catalogue.h"

#include <algorithm>
#include <iterator>

#include "backup/module_source.h"

namespace core::backup {
namespace {

using E = ExportKind;
using F = FileKey;
using R = RestoreKind;

// The restore's order puts the catalogs before the dashboards filed under them, the users before the roles and the
// table definitions before their records; data groups and data interfaces share one rule, as flows and flow tasks
// do.
constexpr CatalogueEntry kCatalogue[] = {
    {F::kDashboard, "dashboard.json", "画面", 1, E::kPaged, true, "dashboard", 3, R::kEach},
    {F::kCatalog, "catalog.json", "目录", 2, E::kPaged, true, "catalog", 1, R::kEach},
    {F::kComponent, "component.json", "组件", 3, E::kPaged, true, "component", 4, R::kEach},
    {F::kCron, "cron.json", "日志清除", 4, E::kPaged, true, "cron", 5, R::kBulkDelete},
    {F::kDataRecord, "data_record.json", "数据分析记录", 5, E::kPaged, true, "data_record", 6, R::kEach},
    {F::kDept, "dept.json", "部门", 6, E::kPaged, true, "dept", 7, R::kEach},
    {F::kMessage, "message.json", "站内信", 7, E::kPaged, true, "message", 8, R::kEach},
    {F::kOauthApp, "oauth_app.json", "Oauth应用", 8, E::kPaged, true, "oauth_app", 9, R::kEach},
    {F::kResourceType, "resource_type.json", "资源类型", 9, E::kPaged, true, "resource_type", 10, R::kEach},
    {F::kRole, "role.json", "角色", 10, E::kPaged, true, "role", 12, R::kEach},
    {F::kScriptSetting, "script_setting.json", "自定义脚本", 11, E::kPaged, true, "script_setting", 13, R::kEach},
    {F::kSetting, "setting.json", "系统配置", 12, E::kSetting, true, "setting", 14, R::kSetting},
    {F::kSite, "site.json", "站点", 13, E::kPaged, true, "site", 2, R::kSite},
    {F::kStyle, "style.json", "风格", 14, E::kPaged, true, "style", 15, R::kEach},
    {F::kSystemVariable, "system_variable.json", "系统变量", 15, E::kPaged, true, "system_variable", 16, R::kEach},
    {F::kTable, "table.json", "表配置", 16, E::kTables, true, "table", 18, R::kTables},
    {F::kTheme, "theme.json", "主题", 17, E::kPaged, true, "theme", 17, R::kEach},
    {F::kTableRecord, "table_record.json", "资产配置", 18, E::kTableRecords, true, "table_record", 20, R::kEach},
    {F::kRecords, kRecordFiles, "表记录", 19, E::kRecords, true, "table_data", 19, R::kRecords},
    {F::kUser, "user.json", "用户", 20, E::kPaged, true, "user", 11, R::kEach},
    {F::kDataGroup, "data_group.json", "数据接口分组", 21, E::kPaged, false, "data_interface", 21, R::kPlatform},
    {F::kDataInterface, "data_interface.json", "数据接口", 22, E::kPaged, false, "data_interface", 22, R::kPlatform},
    {F::kRule, "rule.json", "报警规则", 23, E::kPaged, false, "rule", 23, R::kPlatform},
    {F::kReport, "report.json", "报表", 24, E::kPaged, false, "report", 24, R::kPlatform},
    {F::kReportCopy, "report_copy.json", "报表副本", 25, E::kPaged, false, "report_copy", 25, R::kPlatform},
    {F::kFlow, "flow.json", "流程", 26, E::kPaged, false, "flow", 26, R::kPlatform},
    {F::kFlowTask, "flow_task.json", "流程任务", 27, E::kPaged, false, "flow", 27, R::kPlatform},
};

// The keys index the list: CatalogueEntryOf(key) reads its row without a search.
constexpr bool KeysInOrder() {
  for (size_t i = 0; i < std::size(kCatalogue); ++i) {
    // A row inserted or moved without the same change in FileKey stops the build here, before a
    // key could read its neighbour's row.
    if (static_cast<size_t>(kCatalogue[i].key) != i) return false;
  }
  // The loop alone would accept a table whose last rows are absent. kFlowTask is 26, so 27 rows
  // are required; a key added after it must take its place in this line.
  return static_cast<size_t>(FileKey::kFlowTask) + 1 == std::size(kCatalogue);
}
static_assert(KeysInOrder(), "one row per file key, in the keys' order");

// The member pointer picks the sort column: export_step puts dashboard, catalog, component first,
// while restore_step puts catalog, site, dashboard first.
std::vector<const CatalogueEntry*> SortedBy(int CatalogueEntry::*step) {
  std::vector<const CatalogueEntry*> out;
  // Bound by reference, since the address kept must be that of the table's row and not of a loop
  // copy.
  for (const auto& e : kCatalogue) out.push_back(&e);
  // std::sort does not keep the order of equal elements, so a new row needs step numbers of its
  // own in both columns.
  std::sort(out.begin(), out.end(), [step](const auto* a, const auto* b) { return a->*step < b->*step; });
  return out;
}

}  // namespace

std::span<const CatalogueEntry> Catalogue() { return kCatalogue; }

const std::vector<const CatalogueEntry*>& ExportOrder() {
  // A local static is initialised once even when several threads make the first call together.
  static const std::vector<const CatalogueEntry*> order = SortedBy(&CatalogueEntry::export_step);
  return order;
}

const std::vector<const CatalogueEntry*>& RestoreOrder() {
  static const std::vector<const CatalogueEntry*> order = SortedBy(&CatalogueEntry::restore_step);
  return order;
}

const CatalogueEntry* CatalogueEntryOf(std::string_view file) {
  for (const auto& e : kCatalogue) {
    // Compares the text, not the pointers; the records row matches only kRecordFiles.
    if (file == e.file) return &e;
  }
  return nullptr;
}

// No range check: the key must be a declared enumerator. For example, kSite is 12 and reads the
// thirteenth row.
const CatalogueEntry& CatalogueEntryOf(FileKey key) { return kCatalogue[static_cast<size_t>(key)]; }

}  // namespace core::backup
