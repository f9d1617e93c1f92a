/*
 * Holds the list of tables that a project is set up with and creates them. One static list, built
 * on first use, feeds the other two functions: the name check copies the table names from it, and
 * the set-up takes each name with a pointer to its row type. A table added to the list is
 * therefore both created and covered by the name check. The order of the entries is the order
 * handed to the database.
 */
#include "auth/register_tables.h"

#include <cctype>

#include "dashboard/resource_type.h"
#include "dashboard/style.h"
#include "entity/cycle.h"
#include "entity/entity.h"
#include "sql/client.h"
#include "sql/tables.h"

namespace core::auth {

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
    add(dashboard::Style::Model());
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

bool IsProjectTable(std::string_view name) {
  // The entries are compared as they are written here, so a name added to the list must be in
  // lower case to match the lowered input.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& t : ProjectTables()) out.push_back(t.table);
    for (const char* t : {"safezone", "backup", "backup_cycle", "task_manager", "api_permission", "i18n", "tree_struct",
                          "table_record_archive"}) {
      out.emplace_back(t);
    }
    return out;
  }();
  std::string lower;
  lower.reserve(name.size());
  // The cast matters for bytes above 127: std::tolower is undefined for the negative values that a
  // signed char would give.
  for (char ch : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  constexpr std::string_view kTwin = "_@archive";
  std::string_view base = lower;
  // Takes off one twin suffix: "Backup_@Archive" is lowered to "backup_@archive" and its base is
  // "backup", which is in the list. The strict size test keeps the bare suffix from turning into
  // an empty base.
  if (base.size() > kTwin.size() && base.ends_with(kTwin)) base.remove_suffix(kTwin.size());
  for (const auto& n : names) {
    if (n == lower || n == base) return true;
  }
  return false;
}

Status InitTable(const Ctx& ctx, sql::SimpleClient& db, std::string_view project) {
  // The specs point into the static list of ProjectTables. That list does not change once built,
  // so the pointers stay valid.
  static const std::vector<sql::TableSpec> specs = [] {
    std::vector<sql::TableSpec> out;
    for (const auto& t : ProjectTables()) out.push_back({t.table, &t.model});
    return out;
  }();
  return sql::CreateTables(ctx, db, project, specs);
}

}  // namespace core::auth
