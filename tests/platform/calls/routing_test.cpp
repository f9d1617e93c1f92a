// Every typed call reaches its own remote method: one table over all families, each member called once with
// arguments that pass its checks, against fakes that answer a success.
#include "calls_fixture.h"

namespace core::platform::testing {
namespace {

class Routing : public CallsTest {};

TEST_F(Routing, EveryMemberCallsItsRemoteMethod) {
  auto warning = Start<fakes::WarningPeer>();
  auto flow = Start<fakes::FlowPeer>();
  auto report = Start<fakes::ReportPeer>();
  auto driver = Start<fakes::DriverPeer>();
  auto ds = Start<fakes::DataServicePeer>();
  auto spm = Start<fakes::SpmPeer>();
  auto algorithm = Start<fakes::AlgorithmPeer>();
  auto live = Start<fakes::LivePeer>();
  Client& c = C();
  const Ctx x;
  const std::string p = "p1";
  Json o;
  Json d = Json::object();
  auto ok = [](const auto& r) { return static_cast<bool>(r); };

  struct Row {
    fakes::FakePeer* peer;
    std::string method;
    std::function<bool()> call;
  };
  fakes::FakePeer* core = core_.get();
  std::vector<Row> rows = {
      // users, logs, table definitions, table records
      {core, "/core.UserService/GetCurrentUserInfo", [&] { return ok(GetCurrentUserInfo(c, x, p, "t", &o)); }},
      {core, "/core.UserService/Query", [&] { return ok(QueryUser(c, x, p, d, &o)); }},
      {core, "/core.UserService/Get", [&] { return ok(GetUser(c, x, p, "i", &o)); }},
      {core, "/core.UserService/Delete", [&] { return ok(DeleteUser(c, x, p, "i", &o)); }},
      {core, "/core.UserService/Update", [&] { return ok(UpdateUser(c, x, p, "i", d, &o)); }},
      {core, "/core.UserService/Replace", [&] { return ok(ReplaceUser(c, x, p, "i", d, &o)); }},
      {core, "/core.UserService/Create", [&] { return ok(CreateUser(c, x, p, d, &o)); }},
      {core, "/core.LogService/Create", [&] { return ok(CreateLog(c, x, p, d, &o)); }},
      {core, "/core.TableSchemaService/StatsQuery", [&] { return ok(StatsQuery(c, x, p, d, &o)); }},
      {core, "/core.TableSchemaService/Query", [&] { return ok(QueryTableSchema(c, x, p, d, &o)); }},
      {core, "/core.TableSchemaService/QueryDeviceByDriverAndGroup",
       [&] { return ok(QueryTableSchemaDeviceByDriverAndGroup(c, x, p, "d", "g", &o)); }},
      {core, "/core.TableSchemaService/QueryEmulator", [&] { return ok(QueryEmulator(c, x, p, &o)); }},
      {core, "/core.TableSchemaService/Get", [&] { return ok(GetTableSchema(c, x, p, "i", &o)); }},
      {core, "/core.TableSchemaService/Delete", [&] { return ok(DeleteTableSchema(c, x, p, "i", &o)); }},
      {core, "/core.TableSchemaService/Update", [&] { return ok(UpdateTableSchema(c, x, p, "i", d, &o)); }},
      {core, "/core.TableSchemaService/Replace", [&] { return ok(ReplaceTableSchema(c, x, p, "i", d, &o)); }},
      {core, "/core.TableSchemaService/Create", [&] { return ok(CreateTableSchema(c, x, p, d, &o)); }},
      {core, "/core.TableRecordService/Query", [&] { return ok(QueryTableRecord(c, x, p, d, &o)); }},
      {core, "/core.TableRecordService/Get", [&] { return ok(GetTableRecord(c, x, p, "i", &o)); }},
      {core, "/core.TableRecordService/Delete", [&] { return ok(DeleteTableRecord(c, x, p, "i", &o)); }},
      {core, "/core.TableRecordService/Update", [&] { return ok(UpdateTableRecord(c, x, p, "i", d, &o)); }},
      {core, "/core.TableRecordService/Replace", [&] { return ok(ReplaceTableRecord(c, x, p, "i", d, &o)); }},
      {core, "/core.TableRecordService/Create", [&] { return ok(CreateTableRecord(c, x, p, d, &o)); }},
      // table data, lookups, by database
      {core, "/core.TableDataService/Query", [&] { return ok(c.QueryTableData(x, p, "t", d, &o)); }},
      {core, "/core.TableDataService/QueryByTableId", [&] { return ok(QueryTableDataByTableId(c, x, p, "t", d, &o)); }},
      {core, "/core.TableDataService/Get", [&] { return ok(GetTableData(c, x, p, "t", "i", &o)); }},
      {core, "/core.TableDataService/Delete", [&] { return ok(DeleteTableData(c, x, p, "t", "i", &o)); }},
      {core, "/core.TableDataService/DeleteMany", [&] { return ok(DeleteManyTableData(c, x, p, "t", d, &o)); }},
      {core, "/core.TableDataService/Update", [&] { return ok(UpdateTableData(c, x, p, "t", "i", d, &o)); }},
      {core, "/core.TableDataService/Replace", [&] { return ok(ReplaceTableData(c, x, p, "t", "i", d, &o)); }},
      {core, "/core.TableDataService/Create", [&] { return ok(CreateTableData(c, x, p, "t", d, &o)); }},
      {core, "/core.TableDataService/CreateMany", [&] { return ok(CreateManyTableData(c, x, p, "t", d, &o)); }},
      {core, "/core.TableDataService/FindTableDataDeptByDeptIDs",
       [&] { return ok(FindTableDataDeptByDeptIDs(c, x, p, d, &o)); }},
      {core, "/core.TableDataService/UpdateMany", [&] { return ok(UpdateManyTableData(c, x, p, "t", d, d, &o)); }},
      {core, "/core.TableDataService/GetWarningFilterIDs", [&] { return ok(GetWarningFilterIDs(c, x, p, "t", &o)); }},
      {core, "/core.TableDataService/FindTagByID", [&] { return ok(FindTagByID(c, x, p, "t", "i", &o)); }},
      {core, "/core.TableSchemaService/FindCommandByID", [&] { return ok(FindTableCommandById(c, x, p, "i", &o)); }},
      {core, "/core.TableDataService/FindCommandByID",
       [&] { return ok(FindTableDataCommandById(c, x, p, "t", "i", &o)); }},
      {core, "/core.TableDataService/QueryByDB", [&] { return ok(QueryTableDataByDB(c, x, p, "t", d, &o)); }},
      {core, "/core.TableDataService/GetByDB", [&] { return ok(GetTableDataByDB(c, x, p, "t", "i", &o)); }},
      {core, "/core.TableDataService/DeleteByDB", [&] { return ok(DeleteTableDataByDB(c, x, p, "t", "i", &o)); }},
      {core, "/core.TableDataService/DeleteManyByDB", [&] { return ok(DeleteManyTableDataByDB(c, x, p, "t", d, &o)); }},
      {core, "/core.TableDataService/UpdateByDB", [&] { return ok(UpdateTableDataByDB(c, x, p, "t", "i", d, &o)); }},
      {core, "/core.TableDataService/ReplaceByDB", [&] { return ok(ReplaceTableDataByDB(c, x, p, "t", "i", d, &o)); }},
      {core, "/core.TableDataService/CreateByDB", [&] { return ok(CreateTableDataByDB(c, x, p, "t", d, &o)); }},
      {core, "/core.TableDataService/CreateManyByDB", [&] { return ok(CreateManyTableDataByDB(c, x, p, "t", d, &o)); }},
      {core, "/core.TableDataService/UpdateManyByDB", [&] { return ok(UpdateManyTableDataByDB(c, x, p, "t", d, &o)); }},
      // messages, logs, data queries, roles, directories, system variables, task manager
      {core, "/core.MessageService/Create", [&] { return ok(CreateMessage(c, x, p, d, &o)); }},
      {core, "/core.MessageService/Query", [&] { return ok(QueryMessage(c, x, p, d, &o)); }},
      {core, "/core.LogService/Get", [&] { return ok(GetLog(c, x, p, "i", &o)); }},
      {core, "/core.LogService/Query", [&] { return ok(QueryLog(c, x, p, d, &o)); }},
      {core, "/core.DataQueryService/PostLatest", [&] { return ok(PostLatest(c, x, p, d, &o)); }},
      {core, "/core.DataQueryService/GetQuery", [&] { return ok(GetQuery(c, x, p, d, &o)); }},
      {core, "/core.DataQueryService/PostQuery", [&] { return ok(PostQuery(c, x, p, d, &o)); }},
      {core, "/core.RoleService/Query", [&] { return ok(QueryRole(c, x, p, d, &o)); }},
      {core, "/core.RoleService/AdminRoleCheck", [&] { return ok(AdminRoleCheck(c, x, p, "t", &o)); }},
      {core, "/core.RoleService/Get", [&] { return ok(GetRole(c, x, p, "i", &o)); }},
      {core, "/core.CatalogService/Query", [&] { return ok(QueryCatalog(c, x, p, d, &o)); }},
      {core, "/core.CatalogService/Get", [&] { return ok(GetCatalog(c, x, p, "i", &o)); }},
      {core, "/core.DeptService/Query", [&] { return ok(QueryDept(c, x, p, d, &o)); }},
      {core, "/core.DeptService/Get", [&] { return ok(GetDept(c, x, p, "i", &o)); }},
      {core, "/core.SettingService/Query", [&] { return ok(QuerySetting(c, x, p, d, &o)); }},
      {core, "/core.AppService/Query", [&] { return ok(QueryApp(c, x, p, d, &o)); }},
      {core, "/core.AppService/Get", [&] { return ok(GetApp(c, x, p, "i", &o)); }},
      {core, "/core.SystemVariableService/Query", [&] { return ok(QuerySystemVariable(c, x, p, d, &o)); }},
      {core, "/core.SystemVariableService/Get", [&] { return ok(GetSystemVariable(c, x, p, "i", &o)); }},
      {core, "/core.SystemVariableService/Delete", [&] { return ok(DeleteSystemVariable(c, x, p, "i", &o)); }},
      {core, "/core.SystemVariableService/Update", [&] { return ok(UpdateSystemVariable(c, x, p, "i", d, &o)); }},
      {core, "/core.SystemVariableService/Replace", [&] { return ok(ReplaceSystemVariable(c, x, p, "i", d, &o)); }},
      {core, "/core.SystemVariableService/Create", [&] { return ok(CreateSystemVariable(c, x, p, d, &o)); }},
      {core, "/core.TaskManagerService/Query", [&] { return ok(QueryTaskManager(c, x, p, d, &o)); }},
      {core, "/core.TaskManagerService/Get", [&] { return ok(GetTaskManager(c, x, p, "i", &o)); }},
      {core, "/core.TaskManagerService/Delete", [&] { return ok(DeleteTaskManager(c, x, p, "i", &o)); }},
      {core, "/core.TaskManagerService/Update", [&] { return ok(UpdateTaskManager(c, x, p, "i", d, &o)); }},
      {core, "/core.TaskManagerService/Replace", [&] { return ok(ReplaceTaskManager(c, x, p, "i", d, &o)); }},
      {core, "/core.TaskManagerService/Create", [&] { return ok(CreateTaskManager(c, x, p, d, &o)); }},
      // backups
      {core, "/core.BackupService/Query", [&] { return ok(QueryBackup(c, x, p, d, &o)); }},
      {core, "/core.BackupService/Get", [&] { return ok(GetBackup(c, x, p, "i", &o)); }},
      {core, "/core.BackupService/Delete", [&] { return ok(DeleteBackup(c, x, p, "i", &o)); }},
      {core, "/core.BackupService/Update", [&] { return ok(UpdateBackup(c, x, p, "i", d, &o)); }},
      {core, "/core.BackupService/Export", [&] { return ok(ExportBackup(c, x, p, d)); }},
      {core, "/core.BackupService/Import", [&] { return ok(ImportBackup(c, x, p, d)); }},
      // driver, data service, algorithm, live
      {driver.get(), "/driver.DriverService/BatchCommand", [&] { return ok(BatchCommand(c, x, p, d, &o)); }},
      {driver.get(), "/driver.DriverService/ChangeCommand", [&] { return ok(ChangeCommand(c, x, p, "i", d, &o)); }},
      {driver.get(), "/driver.DriverService/HttpProxy", [&] { return ok(HttpProxy(c, x, p, "t", "g", d, d, &o)); }},
      {ds.get(), "/dataService.DataGroupService/Query", [&] { return ok(QueryDataGroup(c, x, p, d, &o)); }},
      {ds.get(), "/dataService.DataGroupService/CreateMany", [&] { return ok(CreateDataGroups(c, x, p, d, &o)); }},
      {ds.get(), "/dataService.DataGroupService/Replace", [&] { return ok(ReplaceDataGroup(c, x, p, "i", d)); }},
      {ds.get(), "/dataService.DataGroupService/Update", [&] { return ok(UpdateDataGroup(c, x, p, "i", d)); }},
      {ds.get(), "/dataService.DataGroupService/Delete", [&] { return ok(DeleteDataGroup(c, x, p, "i")); }},
      {ds.get(), "/dataService.DataGroupService/DeleteMany", [&] { return ok(DeleteManyDataGroups(c, x, p, d)); }},
      {ds.get(), "/dataService.DataInterfaceService/Query", [&] { return ok(QueryDataInterface(c, x, p, d, &o)); }},
      {ds.get(), "/dataService.DataInterfaceService/CreateMany",
       [&] { return ok(CreateDataInterfaces(c, x, p, d, &o)); }},
      {ds.get(), "/dataService.DataInterfaceService/Replace", [&] { return ok(ReplaceDataInterface(c, x, p, "i", d)); }},
      {ds.get(), "/dataService.DataInterfaceService/Update", [&] { return ok(UpdateDataInterface(c, x, p, "i", d)); }},
      {ds.get(), "/dataService.DataInterfaceService/Delete", [&] { return ok(DeleteDataInterface(c, x, p, "i")); }},
      {ds.get(), "/dataService.DataInterfaceService/DeleteMany",
       [&] { return ok(DeleteManyDataInterfaces(c, x, p, d)); }},
      {ds.get(), "/dataService.DataService/Proxy", [&] { return ok(DataInterfaceProxy(c, x, p, "k", d)); }},
      {algorithm.get(), "/algorithm.AlgorithmService/Run", [&] { return ok(AlgorithmRunById(c, x, p, "i", d)); }},
      {live.get(), "/live.LiveService/Create", [&] { return ok(RtspPull(c, x, p, d)); }},
      // warning
      {warning.get(), "/warning.WarnService/Query", [&] { return ok(QueryWarn(c, x, p, "t", "false", d, &o)); }},
      {warning.get(), "/warning.WarnService/Get", [&] { return ok(GetWarn(c, x, p, "false", "i", &o)); }},
      {warning.get(), "/warning.WarnService/Create", [&] { return ok(CreateWarn(c, x, p, d, &o)); }},
      {warning.get(), "/warning.WarnService/BatchCreate", [&] { return ok(BatchCreateWarn(c, x, p, d, &o)); }},
      {warning.get(), "/warning.RuleService/Query", [&] { return ok(QueryRule(c, x, p, d, &o)); }},
      {warning.get(), "/warning.RuleService/BatchCreate", [&] { return ok(BatchCreateRule(c, x, p, d, &o)); }},
      {warning.get(), "/warning.RuleService/Update", [&] { return ok(UpdateRule(c, x, p, "i", d, &o)); }},
      {warning.get(), "/warning.RuleService/Delete", [&] { return ok(DeleteRule(c, x, p, "i", &o)); }},
      {warning.get(), "/warning.RuleService/Replace", [&] { return ok(ReplaceRule(c, x, p, "i", d, &o)); }},
      // flow
      {flow.get(), "/flow.FlowTaskService/Create", [&] { return ok(CreateFlowTask(c, x, p, d, &o)); }},
      {flow.get(), "/flow.FlowTaskService/Get", [&] { return ok(GetFlowTask(c, x, p, "i", &o)); }},
      {flow.get(), "/flow.FlowTaskService/Query", [&] { return ok(QueryFlowTask(c, x, p, d, &o)); }},
      {flow.get(), "/flow.FlowTaskService/BatchCreate", [&] { return ok(BatchCreateFlowTask(c, x, p, d, &o)); }},
      {flow.get(), "/flow.FlowTaskService/Delete", [&] { return ok(DeleteFlowTask(c, x, p, "i", &o)); }},
      {flow.get(), "/flow.FlowTaskService/Update", [&] { return ok(UpdateFlowTask(c, x, p, "i", d, &o)); }},
      {flow.get(), "/flow.FlowTaskService/UpdateFilter", [&] { return ok(UpdateFlowTaskFilter(c, x, p, d, d)); }},
      {flow.get(), "/flow.FlowTaskService/Replace", [&] { return ok(ReplaceFlowTask(c, x, p, "i", d, &o)); }},
      {flow.get(), "/flow.FlowService/Query", [&] { return ok(QueryFlow(c, x, p, d, &o)); }},
      {flow.get(), "/flow.FlowService/Get", [&] { return ok(GetFlow(c, x, p, "i", &o)); }},
      {flow.get(), "/flow.FlowService/Update", [&] { return ok(UpdateFlow(c, x, p, "i", d, &o)); }},
      {flow.get(), "/flow.FlowService/BatchCreate", [&] { return ok(BatchCreateFlow(c, x, p, d, &o)); }},
      {flow.get(), "/flow.FlowTriggerRecordService/Create", [&] { return ok(CreateFlowTriggerRecord(c, x, p, d, &o)); }},
      {flow.get(), "/flow.FlowService/Delete", [&] { return ok(DeleteFlow(c, x, p, "i", &o)); }},
      {flow.get(), "/flow.FlowService/Replace", [&] { return ok(ReplaceFlow(c, x, p, "i", d, &o)); }},
      // report
      {report.get(), "/report.ReportService/Query", [&] { return ok(QueryReport(c, x, p, d, &o)); }},
      {report.get(), "/report.ReportService/Get", [&] { return ok(GetReport(c, x, p, "i", &o)); }},
      {report.get(), "/report.ReportService/Create", [&] { return ok(CreateReport(c, x, p, d, &o)); }},
      {report.get(), "/report.ReportService/BatchCreate", [&] { return ok(BatchCreateReport(c, x, p, d, &o)); }},
      {report.get(), "/report.ReportService/Update", [&] { return ok(UpdateReport(c, x, p, "i", d, &o)); }},
      {report.get(), "/report.ReportService/Delete", [&] { return ok(DeleteReport(c, x, p, "i", &o)); }},
      {report.get(), "/report.ReportService/Replace", [&] { return ok(ReplaceReport(c, x, p, "i", d, &o)); }},
      {report.get(), "/report.ReportCopyService/Query", [&] { return ok(QueryReportCopy(c, x, p, d, &o)); }},
      {report.get(), "/report.ReportCopyService/BatchCreate", [&] { return ok(BatchCreateReportCopy(c, x, p, d, &o)); }},
      {report.get(), "/report.ReportCopyService/Update", [&] { return ok(UpdateReportCopy(c, x, p, "i", d, &o)); }},
      {report.get(), "/report.ReportCopyService/Delete", [&] { return ok(DeleteReportCopy(c, x, p, "i", &o)); }},
      {report.get(), "/report.ReportCopyService/Replace", [&] { return ok(ReplaceReportCopy(c, x, p, "i", d, &o)); }},
      // project management
      {spm.get(), "/spm.ProjectService/Delete", [&] { return ok(DeleteProject(c, x, "i", &o)); }},
      {spm.get(), "/spm.ProjectService/Update", [&] { return ok(UpdateProject(c, x, "i", d, &o)); }},
      {spm.get(), "/spm.ProjectService/Replace", [&] { return ok(ReplaceProject(c, x, "i", d, &o)); }},
      {spm.get(), "/spm.ProjectService/Create", [&] { return ok(CreateProject(c, x, d, &o)); }},
      {spm.get(), "/spm.SettingService/Query", [&] { return ok(QueryPmSetting(c, x, d, &o)); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    size_t before = row.peer->Calls(row.method).size();
    EXPECT_TRUE(row.call());
    EXPECT_EQ(row.peer->Calls(row.method).size(), before + 1);
  }
}

}  // namespace
}  // namespace core::platform::testing
