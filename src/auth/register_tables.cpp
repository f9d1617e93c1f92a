#include "auth/register_tables.h"

#include "dashboard/resource_type.h"
#include "entity/cycle.h"
#include "entity/entity.h"
#include "sql/client.h"
#include "sql/tables.h"

namespace core::auth {

sql::TableModel StyleTableModel() {
  using sql::ColType;
  sql::TableModel m;
  m.name = "style";
  m.columns = {
      {"id", ColType::kString, 0, true, true, "", "唯一标识"},
      {"name", ColType::kString, 0, false, true, "", "名称"},
      {"code", ColType::kJson, 0, false, false, "", "代码"},
      {"config", ColType::kJson, 0, false, false, "", "配置"},
      {"isDark", ColType::kBool, 0, false, false, "", "是否深色"},
      {"primary", ColType::kJson, 0, false, false, "", ""},
      {"chart", ColType::kJson, 0, false, false, "", ""},
  };
  m.indexes = {{"idx_style_id", {{"id"}}, true}, {"idx_style_name", {{"name"}}, true}};
  return m;
}

const std::vector<ProjectTable>& ProjectTables() {
  using namespace entity;
  static const std::vector<ProjectTable> tables = [] {
    std::vector<ProjectTable> t;
    auto add = [&t](sql::TableModel m) {
      std::string name = m.name;
      t.push_back({std::move(name), std::move(m)});
    };
    add(Catalog::Model());
    add(Component::Model());
    add(Dashboard::Model());
    add(DashboardStatusFocus::Model());
    add(DashboardDraft::Model());
    add(DataRecord::Model());
    add(DataRecordDeptPermission::Model());
    add(DataRecordUserPermission::Model());
    add(Dept::Model());
    add(Log::Model());
    add(Message::Model());
    add(MessageStatus::Model());
    add(Record::Model());
    add(Role::Model());
    add(Setting::Model());
    add(Theme::Model());
    add(User::Model());
    add(UserDept::Model());
    add(UserRole::Model());
    add(StyleTableModel());
    add(dashboard::ResourceType::Model());
    add(Report::Model());
    add(ReportStatusFocus::Model());
    add(Warning::Model());
    add(TableDashboard::Model());
    add(Table::Model());
    add(NodeLog::Model());
    add(ArchiveSetting::Model());
    add(DeleteSetting::Model());
    add(RuleTable::Model());
    add(Site::Model());
    add(TableDataParent::Model());
    add(OauthApp::Model());
    add(TableRecord::Model());
    add(TableRelations::Model());
    add(TableDataStatusFocus::Model());
    add(ArchiveTableDataSetting::Model());
    add(DeleteTableDataSetting::Model());
    add(ScriptSetting::Model());
    add(SystemVariable::Model());
    // The archive of the operation log keeps the log's own row type under its own name.
    t.push_back({"log_archive", Log::ArchiveModel()});
    add(CycleConfig::Model());
    add(Flow::Model());
    add(FlowJob::Model());
    add(FlowLog::Model());
    add(FlowTask::Model());
    add(FlowTriggerRecord::Model());
    add(FlowTaskUser::Model());
    add(FlowDraft::Model());
    add(MediaLibraryFileChunk::Model());
    return t;
  }();
  return tables;
}

Status InitTable(const Ctx& ctx, sql::SimpleClient& db, std::string_view project) {
  static const std::vector<sql::TableSpec> specs = [] {
    std::vector<sql::TableSpec> out;
    for (const auto& t : ProjectTables()) out.push_back({t.table, &t.model});
    return out;
  }();
  return sql::CreateTables(ctx, db, project, specs);
}

}  // namespace core::auth
