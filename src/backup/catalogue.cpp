#include "backup/catalogue.h"

#include <algorithm>

#include "backup/module_source.h"

namespace core::backup {
namespace {

using E = ExportKind;
using R = RestoreKind;

// The restore's order puts the catalogs before the dashboards filed under them, the users before the roles and the
// table definitions before their records; data groups and data interfaces share one rule, as flows and flow tasks
// do.
constexpr CatalogueEntry kCatalogue[] = {
    {"dashboard.json", "画面", 1, E::kPaged, true, "dashboard", 3, R::kEach},
    {"catalog.json", "目录", 2, E::kPaged, true, "catalog", 1, R::kEach},
    {"component.json", "组件", 3, E::kPaged, true, "component", 4, R::kEach},
    {"cron.json", "日志清除", 4, E::kPaged, true, "cron", 5, R::kBulkDelete},
    {"data_record.json", "数据分析记录", 5, E::kPaged, true, "data_record", 6, R::kEach},
    {"dept.json", "部门", 6, E::kPaged, true, "dept", 7, R::kEach},
    {"message.json", "站内信", 7, E::kPaged, true, "message", 8, R::kEach},
    {"oauth_app.json", "Oauth应用", 8, E::kPaged, true, "oauth_app", 9, R::kEach},
    {"resource_type.json", "资源类型", 9, E::kPaged, true, "resource_type", 10, R::kEach},
    {"role.json", "角色", 10, E::kPaged, true, "role", 12, R::kEach},
    {"script_setting.json", "自定义脚本", 11, E::kPaged, true, "script_setting", 13, R::kEach},
    {"setting.json", "系统配置", 12, E::kSetting, true, "setting", 14, R::kSetting},
    {"site.json", "站点", 13, E::kPaged, true, "site", 2, R::kSite},
    {"style.json", "风格", 14, E::kPaged, true, "style", 15, R::kEach},
    {"system_variable.json", "系统变量", 15, E::kPaged, true, "system_variable", 16, R::kEach},
    {"table.json", "表配置", 16, E::kTables, true, "table", 18, R::kTables},
    {"theme.json", "主题", 17, E::kPaged, true, "theme", 17, R::kEach},
    {"table_record.json", "资产配置", 18, E::kTableRecords, true, "table_record", 20, R::kEach},
    {kRecordFiles, "表记录", 19, E::kRecords, true, "table_data", 19, R::kRecords},
    {"user.json", "用户", 20, E::kPaged, true, "user", 11, R::kEach},
    {"data_group.json", "数据接口分组", 21, E::kPaged, false, "data_interface", 21, R::kPlatform},
    {"data_interface.json", "数据接口", 22, E::kPaged, false, "data_interface", 22, R::kPlatform},
    {"rule.json", "报警规则", 23, E::kPaged, false, "rule", 23, R::kPlatform},
    {"report.json", "报表", 24, E::kPaged, false, "report", 24, R::kPlatform},
    {"report_copy.json", "报表副本", 25, E::kPaged, false, "report_copy", 25, R::kPlatform},
    {"flow.json", "流程", 26, E::kPaged, false, "flow", 26, R::kPlatform},
    {"flow_task.json", "流程任务", 27, E::kPaged, false, "flow", 27, R::kPlatform},
};

std::vector<const CatalogueEntry*> SortedBy(int CatalogueEntry::*step) {
  std::vector<const CatalogueEntry*> out;
  for (const auto& e : kCatalogue) out.push_back(&e);
  std::sort(out.begin(), out.end(), [step](const auto* a, const auto* b) { return a->*step < b->*step; });
  return out;
}

}  // namespace

std::span<const CatalogueEntry> Catalogue() { return kCatalogue; }

const std::vector<const CatalogueEntry*>& ExportOrder() {
  static const std::vector<const CatalogueEntry*> order = SortedBy(&CatalogueEntry::export_step);
  return order;
}

const std::vector<const CatalogueEntry*>& RestoreOrder() {
  static const std::vector<const CatalogueEntry*> order = SortedBy(&CatalogueEntry::restore_step);
  return order;
}

const CatalogueEntry* CatalogueEntryOf(std::string_view file) {
  for (const auto& e : kCatalogue) {
    if (file == e.file) return &e;
  }
  return nullptr;
}

}  // namespace core::backup
