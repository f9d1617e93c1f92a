#include "app/routes.h"

namespace core::app {
namespace {

using http::TokenRule::kNone;
using http::TokenRule::kOptional;
using http::TokenRule::kRequired;

// The routes whose resources are not built yet, in registration order: method, path, operation, summary and token
// rule. Each answers 501 naming its operation. A resource that lands takes its rows out of this table and adds them
// to its module (the table refuses a route that is in both).
//
// Token rules: kNone where the token step's skip lists cover the path; kOptional where the handler lets a caller
// without a token through (it reads no token, or decides after reading its input); kRequired for the rest.
constexpr NotBuiltRow kNotBuilt[] = {
    {"POST", "/core/t/:table/d/import/excel/:notSkip/:replaceAll", "TableDataAPI.ImportExcel",
     "spreadsheet import of records", kRequired},
    {"POST", "/core/t/record/update/excel/prop/:id", "TableRecordAPI.UpdatePropExcel",
     "spreadsheet update of configuration properties", kRequired},
    {"GET", "/core/catalog", "CatalogAPI.Query", "list catalog entries", kNone},
    {"GET", "/core/catalog/:id", "CatalogAPI.Get", "read a catalog entry", kNone},
    {"POST", "/core/catalog", "CatalogAPI.Create", "create a catalog entry", kNone},
    {"PATCH", "/core/catalog/:id", "CatalogAPI.Update", "update a catalog entry", kNone},
    {"PUT", "/core/catalog/:id", "CatalogAPI.Replace", "replace a catalog entry", kNone},
    {"DELETE", "/core/catalog/:id", "CatalogAPI.Delete", "delete a catalog entry", kNone},
    {"GET", "/core/site", "SiteAPI.Query", "list sites", kNone},
    {"GET", "/core/site/:id", "SiteAPI.Get", "read a site", kNone},
    {"POST", "/core/site", "SiteAPI.Create", "create a site", kNone},
    {"PATCH", "/core/site/:id", "SiteAPI.Update", "update a site", kNone},
    {"PUT", "/core/site/:id", "SiteAPI.Replace", "replace a site", kNone},
    {"DELETE", "/core/site/:id", "SiteAPI.Delete", "delete a site", kNone},
    {"GET", "/core/component", "ComponentAPI.Query", "list components", kRequired},
    {"GET", "/core/component/:id", "ComponentAPI.Get", "read a component", kRequired},
    {"POST", "/core/component", "ComponentAPI.Create", "create a component", kRequired},
    {"PATCH", "/core/component/:id", "ComponentAPI.Update", "update a component", kRequired},
    {"PUT", "/core/component/:id", "ComponentAPI.Replace", "replace a component", kRequired},
    {"DELETE", "/core/component/:id", "ComponentAPI.Delete", "delete a component", kRequired},
    {"POST", "/core/component/export", "ComponentAPI.Export", "export components as an archive", kRequired},
    {"POST", "/core/component/save", "ComponentAPI.SaveByData", "pack a component from the body", kRequired},
    {"POST", "/core/component/offlineImport", "ComponentAPI.OfflineImport", "import components from an upload",
     kRequired},
    {"POST", "/core/component/onlineImport", "ComponentAPI.OnlineImport", "import components from an address",
     kRequired},
    {"GET", "/core/dashboard", "DashboardAPI.Query", "list dashboards", kRequired},
    {"GET", "/core/dashboard/:id", "DashboardAPI.Get", "read a dashboard", kRequired},
    {"GET", "/core/dashboard/export/:id", "DashboardAPI.Export", "export a dashboard as an archive", kRequired},
    {"POST", "/core/dashboard/offlineImport", "DashboardAPI.OfflineImport",
     "import dashboards from an upload", kRequired},
    {"POST", "/core/dashboard/onlineImport", "DashboardAPI.OnlineImport",
     "import dashboards from an address", kRequired},
    {"DELETE", "/core/dashboard/:id", "DashboardAPI.Delete", "delete a dashboard", kRequired},
    {"POST", "/core/dashboard/:id", "DashboardAPI.CopyAndUpdateByID", "copy a dashboard with the changes in the body",
     kRequired},
    {"GET", "/core/dashboardVersion", "DashboardDraftAPI.Query", "list dashboard versions", kRequired},
    {"GET", "/core/dashboardVersion/:id", "DashboardDraftAPI.Get", "read a dashboard version", kRequired},
    {"POST", "/core/dashboardVersion", "DashboardDraftAPI.Create", "create a dashboard version", kRequired},
    {"PATCH", "/core/dashboardVersion/:id", "DashboardDraftAPI.Update", "update a dashboard version", kRequired},
    {"PUT", "/core/dashboardVersion/:id", "DashboardDraftAPI.Replace", "replace a dashboard version", kRequired},
    {"DELETE", "/core/dashboardVersion/:id", "DashboardDraftAPI.Delete", "delete a dashboard version", kRequired},
    {"GET", "/core/log/export/:type", "LogAPI.Export", "export the operation log", kRequired},
    {"POST", "/core/cleancycle/cleanonce", "CycleAPI.ExecCleanOnce", "run a one-time clean-up", kRequired},
    {"POST", "/core/archivecycle/archiveonce", "CycleAPI.ExecArchiveOnce", "run a one-time archive", kRequired},
    {"GET", "/core/archivedlog", "CycleAPI.QueryArcLogs", "list archived log entries", kRequired},
    {"GET", "/core/archivedlog/:id", "CycleAPI.QueryArcLogByID", "read an archived log entry", kRequired},
    {"POST", "/core/archivedlog/restore/:id", "CycleAPI.RestoreByID", "restore an archived entry into the log",
     kRequired},
    {"DELETE", "/core/archivedlog/:id", "CycleAPI.DeleteByID", "delete an archived log entry", kRequired},
    {"GET", "/core/data/latest", "TsdbAPI.FindQueryTagsRealtimeData", "latest values, query in the URL", kRequired},
    {"POST", "/core/data/latest", "TsdbAPI.FindQueryTagsRealtimeDataPost", "latest values, query in the body",
     kRequired},
    {"POST", "/core/data/save", "TsdbAPI.ManualSendData", "publish data-point values entered by hand", kRequired},
    {"PATCH", "/core/data/modify", "TsdbAPI.ManualModifyData", "change stored history values", kRequired},
    {"GET", "/core/style", "StyleAPI.Query", "list styles", kRequired},
    {"GET", "/core/style/:id", "StyleAPI.Get", "read a style", kRequired},
    {"POST", "/core/style", "StyleAPI.Create", "create a style", kRequired},
    {"PATCH", "/core/style/:id", "StyleAPI.Update", "update a style", kRequired},
    {"PUT", "/core/style/:id", "StyleAPI.Replace", "replace a style", kRequired},
    {"DELETE", "/core/style/:id", "StyleAPI.Delete", "delete a style", kRequired},
    {"GET", "/core/tabledataclean/instantDelete", "TableDataCleanAPI.InstantTableDataClean",
     "start a clean-up run at once", kRequired},
    {"GET", "/core/backup/export", "BackupAPI.Export", "start a backup by the settings in the query", kRequired},
    {"GET", "/core/backup/import", "BackupAPI.Import", "restore a backup by the settings in the query", kRequired},
    {"POST", "/core/backup/upload", "BackupAPI.Upload", "upload a backup archive", kRequired},
    {"GET", "/core/backup/download/:id", "BackupAPI.Download", "download a backup as an archive", kRequired},
    {"GET", "/core/backup", "BackupAPI.Query", "list backups", kRequired},
    {"PATCH", "/core/backup/:id", "BackupAPI.Update", "update a backup", kRequired},
    {"GET", "/core/backup/:id", "BackupAPI.Get", "read a backup", kRequired},
    {"DELETE", "/core/backup/:id", "BackupAPI.Delete", "delete a backup", kRequired},
    {"POST", "/core/backupCycle", "BackupCycleAPI.Create", "create a backup plan", kRequired},
    {"DELETE", "/core/backupCycle/:id", "BackupCycleAPI.Delete", "delete a backup plan", kRequired},
    {"PATCH", "/core/backupCycle/:id", "BackupCycleAPI.Update", "update a backup plan", kRequired},
    {"GET", "/core/backupCycle/:id", "BackupCycleAPI.Get", "read a backup plan", kRequired},
    {"GET", "/core/backupCycle", "BackupCycleAPI.Query", "list backup plans", kRequired},
};

}  // namespace

std::span<const NotBuiltRow> NotBuiltRoutes() { return kNotBuilt; }

}  // namespace core::app
