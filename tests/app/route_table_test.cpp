// The route table: every method and path of the API reaches its one operation, literal segments win over parameters
// with fall-back, the three PATCH catch-alls dispatch on the rest of the path, and everything else is no route.
// Requests go straight through the engine's dispatch with the token step in front and a valid token, as the process
// composes the table: the modules' rows and the not-built ones; the transport is covered by the file route tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/modules.h"
#include "access/module.h"
#include "archive/module.h"
#include "auth/entry_module.h"
#include "auth/module.h"
#include "app/routes.h"
#include "backup/module.h"
#include "cache/caches.h"
#include "dashboard/module.h"
#include "frame/auth/auther.h"
#include "frame/auth/http/caller.h"
#include "frame/auth/http/token_step.h"
#include "frame/auth/token_middleware.h"
#include "frame/config/config.h"
#include "frame/http/apidoc.h"
#include "frame/http/engine.h"
#include "frame/http/http_server.h"
#include "media/module.h"
#include "oplog/module.h"
#include "schema/module.h"
#include "realtime/module.h"
#include "record/module.h"
#include "settings/module.h"
#include "sql/client.h"
#include "system/module.h"
#include "schema/table_schema_store.h"
#include "tabledata/module.h"
#include "tabledata/permission_service.h"
#include "tsdb/module.h"
#include "user/module.h"

namespace core::app {
namespace {

// No token is ever revoked here; the route tests need no Redis.
class NoRevocations : public auth::Storer {
 public:
  // False means the token is not revoked, so a correctly signed token gets past this check for as
  // long as the suite runs.
  Result<bool> Check(const Ctx&, const std::string&) const override { return false; }
  // The entry is dropped and success reported. The suite shares one token and the loop over
  // kRoutes also calls GET /core/auth/logout, so a store that remembered revocations could turn
  // later calls into refusals depending on test order.
  Status Set(const Ctx&, const std::string&, std::chrono::milliseconds) const override { return Ok(); }
};

// One expected row. The order of rows matters as much as their content:
// RegistrationFollowsTheTableWithDocuments compares row i with the engine's route i + 2, so a
// route inserted in the middle of a group has to be inserted at the same place here.
struct RouteRow {
  const char* method;
  const char* pattern;
  const char* op;  // "<Handler>API.<Operation>"
};

// The table as the API defines it, group by group in registration order.
const RouteRow kRoutes[] = {
    // /core/t/schema
    {"GET", "/core/t/schema", "TableSchemaAPI.Query"},
    {"GET", "/core/t/schema/:id", "TableSchemaAPI.Get"},
    {"POST", "/core/t/schema", "TableSchemaAPI.Create"},
    {"PUT", "/core/t/schema/:id", "TableSchemaAPI.Replace"},
    {"PATCH", "/core/t/schema/*id", "TableSchemaAPI.GetHandler"},
    {"DELETE", "/core/t/schema/:id", "TableSchemaAPI.Delete"},
    {"GET", "/core/t/schema/tag/:id", "TableSchemaAPI.FindTagByID"},
    {"GET", "/core/t/schema/command/:id", "TableSchemaAPI.FindCommandsByID"},
    {"POST", "/core/t/schema/commands", "TableSchemaAPI.FindCommandsByIDs"},
    {"GET", "/core/t/schema/child/:id", "TableSchemaAPI.GetChildTable"},
    {"GET", "/core/t/schema/parent/:id", "TableSchemaAPI.GetParentTable"},
    {"GET", "/core/t/schema/relations/:id", "TableSchemaAPI.GetTableRelations"},
    {"POST", "/core/t/schema/batch/relations", "TableSchemaAPI.GetTableRelationsBatch"},
    {"POST", "/core/t/schema/batch/deptmapping", "TableSchemaAPI.GetDeptMappingBatch"},
    // /core/t
    {"GET", "/core/t/warningfilter", "TableDataAPI.GetWarningFilterIDs"},
    {"POST", "/core/t/dept", "TableDataAPI.FindTableDataDeptByDeptIDs"},
    {"GET", "/core/t/count", "TableSchemaAPI.StatsNodeUnderModel"},
    {"GET", "/core/t/status/stats", "TableSchemaAPI.StatsQuery"},
    // /core/t/:table/d
    {"GET", "/core/t/:table/d", "TableDataAPI.Query"},
    {"GET", "/core/t/:table/d/:id", "TableDataAPI.Get"},
    {"POST", "/core/t/:table/d", "TableDataAPI.Create"},
    {"PUT", "/core/t/:table/d/:id", "TableDataAPI.Replace"},
    {"DELETE", "/core/t/:table/d/:id", "TableDataAPI.Delete"},
    {"PATCH", "/core/t/:table/d/*id", "TableDataAPI.GetHandler"},
    {"GET", "/core/t/:table/d/tag/:id", "TableDataAPI.FindQueryTagByID"},
    {"GET", "/core/t/:table/d/command/:id", "TableDataAPI.FindQueryCommandsByID"},
    {"POST", "/core/t/:table/d/tags", "TableDataAPI.FindQueryTagByIDs"},
    {"GET", "/core/t/:table/d/checkAdd", "TableDataAPI.CheckAdd"},
    {"POST", "/core/t/:table/d/many", "TableDataAPI.SaveMany"},
    {"DELETE", "/core/t/:table/d/many", "TableDataAPI.DeleteMany"},
    {"DELETE", "/core/t/:table/d/drop", "TableDataAPI.Drop"},
    {"GET", "/core/t/:table/d/archive", "TableDataAPI.FindArchiveTableData"},
    {"POST", "/core/t/:table/d/import/excel/:notSkip/:replaceAll", "TableDataAPI.ImportExcel"},
    // /core/t/record
    {"GET", "/core/t/record/:id", "TableRecordAPI.Get"},
    {"POST", "/core/t/record", "TableRecordAPI.Create"},
    {"PUT", "/core/t/record/:id", "TableRecordAPI.Replace"},
    {"PATCH", "/core/t/record/:id", "TableRecordAPI.Update"},
    {"DELETE", "/core/t/record/:id", "TableRecordAPI.Delete"},
    {"GET", "/core/t/record", "TableRecordAPI.Query"},
    {"POST", "/core/t/record/update/excel/prop/:id", "TableRecordAPI.UpdatePropExcel"},
    // /core/app
    // (the module's rows come before the stand-ins of the writes still to be built)
    {"DELETE", "/core/app/:id", "AppAPI.Delete"},
    {"GET", "/core/app/:id", "AppAPI.Get"},
    {"GET", "/core/app", "AppAPI.Query"},
    {"POST", "/core/app", "AppAPI.Create"},
    {"PATCH", "/core/app/:id", "AppAPI.Update"},
    {"PUT", "/core/app/:id", "AppAPI.Replace"},
    // /core/theme
    {"POST", "/core/theme", "ThemeAPI.Create"},
    {"DELETE", "/core/theme/:id", "ThemeAPI.Delete"},
    {"PATCH", "/core/theme/:id", "ThemeAPI.Update"},
    {"PUT", "/core/theme/:id", "ThemeAPI.Replace"},
    {"GET", "/core/theme/:id", "ThemeAPI.Get"},
    {"GET", "/core/theme", "ThemeAPI.Query"},
    // /core/scriptSetting
    {"POST", "/core/scriptSetting", "ScriptSettingAPI.Create"},
    {"DELETE", "/core/scriptSetting/:id", "ScriptSettingAPI.Delete"},
    {"PATCH", "/core/scriptSetting/:id", "ScriptSettingAPI.Update"},
    {"PUT", "/core/scriptSetting/:id", "ScriptSettingAPI.Replace"},
    {"GET", "/core/scriptSetting/:id", "ScriptSettingAPI.Get"},
    {"GET", "/core/scriptSetting", "ScriptSettingAPI.Query"},
    // /core/message
    {"POST", "/core/message", "MessageAPI.Create"},
    {"DELETE", "/core/message/:id", "MessageAPI.Delete"},
    {"PATCH", "/core/message/:id", "MessageAPI.Update"},
    {"PUT", "/core/message/:id", "MessageAPI.Replace"},
    {"GET", "/core/message/:id", "MessageAPI.Get"},
    {"GET", "/core/message", "MessageAPI.Query"},
    {"PATCH", "/core/message/restore/:id", "MessageAPI.Restore"},
    {"PATCH", "/core/message/read/:id", "MessageAPI.Read"},
    {"PATCH", "/core/message/read/batch", "MessageAPI.ReadBatch"},
    {"GET", "/core/message/read", "MessageAPI.ReadQuery"},
    // /core/user
    // (the module's rows come before the stand-ins of the writes still to be built)
    {"GET", "/core/user", "UserAPI.Query"},
    {"GET", "/core/user/:id", "UserAPI.Get"},
    {"DELETE", "/core/user/:id", "UserAPI.Delete"},
    {"POST", "/core/user", "UserAPI.Create"},
    {"PATCH", "/core/user/:id", "UserAPI.Update"},
    {"PUT", "/core/user/:id", "UserAPI.Replace"},
    {"POST", "/core/user/changepwd", "UserAPI.UpdateCurrentUserPassword"},
    {"POST", "/core/user/check", "UserAPI.CheckUser"},
    // /core/register
    {"POST", "/core/register/admin", "UserAPI.RegisterAdmin"},
    // /core/role
    {"GET", "/core/role", "RoleAPI.Query"},
    {"GET", "/core/role/:id", "RoleAPI.Get"},
    {"POST", "/core/role", "RoleAPI.Create"},
    {"PATCH", "/core/role/:id", "RoleAPI.Update"},
    {"PUT", "/core/role/:id", "RoleAPI.Replace"},
    {"DELETE", "/core/role/:id", "RoleAPI.Delete"},
    {"GET", "/core/role/admin/check", "RoleAPI.AdminRoleCheck"},
    // /core/department
    {"GET", "/core/department", "DeptAPI.Query"},
    {"GET", "/core/department/:id", "DeptAPI.Get"},
    {"POST", "/core/department", "DeptAPI.Create"},
    {"PATCH", "/core/department/*id", "DeptAPI.GetHandler"},
    {"PUT", "/core/department/:id", "DeptAPI.Replace"},
    {"DELETE", "/core/department/:id", "DeptAPI.Delete"},
    {"POST", "/core/department/recursion", "DeptAPI.RecursionFindDept"},
    // /core/auth
    // (the module's rows come before the stand-ins of the routes still to be built)
    {"POST", "/core/auth/login", "AuthAPI.Login"},
    {"GET", "/core/auth/token", "AuthAPI.GetAppToken"},
    {"GET", "/core/auth/captcha", "AuthAPI.GenerateCaptcha"},
    {"POST", "/core/auth/login/refresh-token", "AuthAPI.RefreshToken"},
    {"GET", "/core/auth/logout", "AuthAPI.Logout"},
    {"POST", "/core/auth/project/token", "AuthAPI.GetProjectTokenFromSpm"},
    {"POST", "/core/auth/shareDashboard/:id", "AuthAPI.ShareDashboardByID"},
    {"GET", "/core/auth/user", "AuthAPI.GetCurrentUserInfo"},
    {"PUT", "/core/auth/user", "AuthAPI.ModifyCurrentUserInfo"},
    {"GET", "/core/auth/tag", "AuthAPI.GetModelNodeTagSum"},
    {"GET", "/core/auth/login/dashboard", "AuthAPI.LoginDashboard"},
    {"POST", "/core/auth/share/:id", "AuthAPI.ShareByID"},
    {"GET", "/core/auth/i18n", "AuthAPI.GetI18NTemplate"},
    // /core/oauthApp
    {"GET", "/core/oauthApp", "OauthAppAPI.Query"},
    {"GET", "/core/oauthApp/:id", "OauthAppAPI.Get"},
    {"POST", "/core/oauthApp", "OauthAppAPI.Create"},
    {"PATCH", "/core/oauthApp/:id", "OauthAppAPI.Update"},
    {"PUT", "/core/oauthApp/:id", "OauthAppAPI.Replace"},
    {"DELETE", "/core/oauthApp/:id", "OauthAppAPI.Delete"},
    // /core/catalog
    {"GET", "/core/catalog", "CatalogAPI.Query"},
    {"GET", "/core/catalog/:id", "CatalogAPI.Get"},
    {"POST", "/core/catalog", "CatalogAPI.Create"},
    {"PATCH", "/core/catalog/:id", "CatalogAPI.Update"},
    {"PUT", "/core/catalog/:id", "CatalogAPI.Replace"},
    {"DELETE", "/core/catalog/:id", "CatalogAPI.Delete"},
    // /core/site
    {"GET", "/core/site", "SiteAPI.Query"},
    {"GET", "/core/site/:id", "SiteAPI.Get"},
    {"POST", "/core/site", "SiteAPI.Create"},
    {"PATCH", "/core/site/:id", "SiteAPI.Update"},
    {"PUT", "/core/site/:id", "SiteAPI.Replace"},
    {"DELETE", "/core/site/:id", "SiteAPI.Delete"},
    // /core/component
    {"GET", "/core/component", "ComponentAPI.Query"},
    {"GET", "/core/component/:id", "ComponentAPI.Get"},
    {"POST", "/core/component", "ComponentAPI.Create"},
    {"PATCH", "/core/component/:id", "ComponentAPI.Update"},
    {"PUT", "/core/component/:id", "ComponentAPI.Replace"},
    {"DELETE", "/core/component/:id", "ComponentAPI.Delete"},
    {"POST", "/core/component/export", "ComponentAPI.Export"},
    {"POST", "/core/component/save", "ComponentAPI.SaveByData"},
    {"POST", "/core/component/offlineImport", "ComponentAPI.OfflineImport"},
    {"POST", "/core/component/onlineImport", "ComponentAPI.OnlineImport"},
    // /core/configDb
    {"GET", "/core/configDb/download", "ConfigDbAPI.Download"},
    {"GET", "/core/configDb/collectionNames", "ConfigDbAPI.CollectionNames"},
    {"POST", "/core/configDb/upload", "ConfigDbAPI.Upload"},
    // /core/dashboard
    {"GET", "/core/dashboard", "DashboardAPI.Query"},
    {"GET", "/core/dashboard/:id", "DashboardAPI.Get"},
    {"GET", "/core/dashboard/export/:id", "DashboardAPI.Export"},
    {"POST", "/core/dashboard", "DashboardAPI.Create"},
    {"POST", "/core/dashboard/offlineImport", "DashboardAPI.OfflineImport"},
    {"POST", "/core/dashboard/onlineImport", "DashboardAPI.OnlineImport"},
    {"PATCH", "/core/dashboard/:id", "DashboardAPI.Update"},
    {"PUT", "/core/dashboard/:id", "DashboardAPI.Replace"},
    {"DELETE", "/core/dashboard/:id", "DashboardAPI.Delete"},
    {"POST", "/core/dashboard/:id", "DashboardAPI.CopyAndUpdateByID"},
    // /core/dashboardVersion
    {"GET", "/core/dashboardVersion", "DashboardDraftAPI.Query"},
    {"GET", "/core/dashboardVersion/:id", "DashboardDraftAPI.Get"},
    {"POST", "/core/dashboardVersion", "DashboardDraftAPI.Create"},
    {"PATCH", "/core/dashboardVersion/:id", "DashboardDraftAPI.Update"},
    {"PUT", "/core/dashboardVersion/:id", "DashboardDraftAPI.Replace"},
    {"DELETE", "/core/dashboardVersion/:id", "DashboardDraftAPI.Delete"},
    // /core/dataRecord
    {"GET", "/core/dataRecord", "DataRecordAPI.Query"},
    {"GET", "/core/dataRecord/:id", "DataRecordAPI.Get"},
    {"POST", "/core/dataRecord", "DataRecordAPI.Create"},
    {"PATCH", "/core/dataRecord/:id", "DataRecordAPI.Update"},
    {"PUT", "/core/dataRecord/:id", "DataRecordAPI.Replace"},
    {"DELETE", "/core/dataRecord/:id", "DataRecordAPI.Delete"},
    // /core/log
    {"POST", "/core/log", "LogAPI.Create"},
    {"PATCH", "/core/log/:id", "LogAPI.Update"},
    {"PUT", "/core/log/:id", "LogAPI.Replace"},
    {"DELETE", "/core/log/:id", "LogAPI.Delete"},
    {"GET", "/core/log/type", "LogAPI.GetLogType"},
    {"GET", "/core/log", "LogAPI.Query"},
    {"GET", "/core/log/:id", "LogAPI.Get"},
    {"GET", "/core/log/export/:type", "LogAPI.Export"},
    // /core/cleancycle
    {"GET", "/core/cleancycle", "CycleAPI.QueryCycle"},
    {"POST", "/core/cleancycle", "CycleAPI.CreateCycle"},
    {"GET", "/core/cleancycle/:id", "CycleAPI.QueryCycleByName"},
    {"PATCH", "/core/cleancycle/:id", "CycleAPI.UpdateCycle"},
    {"DELETE", "/core/cleancycle/:id", "CycleAPI.DeleteCycle"},
    {"POST", "/core/cleancycle/cleanonce", "CycleAPI.ExecCleanOnce"},
    // /core/archivecycle
    {"GET", "/core/archivecycle", "CycleAPI.QueryArcCycle"},
    {"POST", "/core/archivecycle", "CycleAPI.CreateArcCycle"},
    {"GET", "/core/archivecycle/:id", "CycleAPI.QueryArcCycleByName"},
    {"PATCH", "/core/archivecycle/:id", "CycleAPI.UpdateArcCycle"},
    {"DELETE", "/core/archivecycle/:id", "CycleAPI.DeleteArcCycle"},
    {"POST", "/core/archivecycle/archiveonce", "CycleAPI.ExecArchiveOnce"},
    // /core/archivedlog
    {"GET", "/core/archivedlog", "CycleAPI.QueryArcLogs"},
    {"GET", "/core/archivedlog/:id", "CycleAPI.QueryArcLogByID"},
    {"POST", "/core/archivedlog/restore/:id", "CycleAPI.RestoreByID"},
    {"DELETE", "/core/archivedlog/:id", "CycleAPI.DeleteByID"},
    // /core/setting
    {"PUT", "/core/setting", "SettingAPI.Create"},
    {"PATCH", "/core/setting", "SettingAPI.Update"},
    {"GET", "/core/setting", "SettingAPI.Query"},
    {"GET", "/core/setting/part", "SettingAPI.QuerySafe"},
    // /core/systemVariable
    {"GET", "/core/systemVariable", "SystemVariableAPI.Query"},
    {"GET", "/core/systemVariable/:id", "SystemVariableAPI.Get"},
    {"POST", "/core/systemVariable", "SystemVariableAPI.Create"},
    {"PATCH", "/core/systemVariable/:id", "SystemVariableAPI.Update"},
    {"PUT", "/core/systemVariable/:id", "SystemVariableAPI.Replace"},
    {"DELETE", "/core/systemVariable/:id", "SystemVariableAPI.Delete"},
    {"POST", "/core/systemVariable/import/excel/:notSkip", "SystemVariableAPI.ImportExcel"},
    {"POST", "/core/systemVariable/update/excel", "SystemVariableAPI.UpdateExcel"},
    {"GET", "/core/systemVariable/import/excel/template", "SystemVariableAPI.DownloadSystemVarTemplateExcel"},
    {"GET", "/core/systemVariable/update/excel/template", "SystemVariableAPI.DownloadUpdateSystemVarTemplateExcel"},
    // /core/time
    {"GET", "/core/time", "TimeAPI.GetTime"},
    {"GET", "/core/time/ws", "TimeAPI.RealTime"},
    // /core/data
    {"GET", "/core/data/query", "TsdbAPI.FindQuery"},
    {"POST", "/core/data/query", "TsdbAPI.FindQueryPost"},
    {"GET", "/core/data/latest", "TsdbAPI.FindQueryTagsRealtimeData"},
    {"POST", "/core/data/latest", "TsdbAPI.FindQueryTagsRealtimeDataPost"},
    {"POST", "/core/data/save", "TsdbAPI.ManualSendData"},
    {"PATCH", "/core/data/modify", "TsdbAPI.ManualModifyData"},
    // /core/ws
    {"GET", "/core/ws/:type", "WebsocketAPI.ReceiveDataWs"},
    // /core/wechat
    {"POST", "/core/wechat", "WeChatAPI.ProcessEvent"},
    {"GET", "/core/wechat", "WeChatAPI.ProcessSignature"},
    {"POST", "/core/wechat/qrcode", "WeChatAPI.GenerateQRCodeWithUserID"},
    {"GET", "/core/wechat/template", "WeChatAPI.GetTemplate"},
    // /core/sms
    {"GET", "/core/sms/template", "SmsAPI.GetTemplate"},
    // /core/svg
    {"GET", "/core/svg/category", "SVGAPI.Category"},
    {"GET", "/core/svg/:category/category/files", "SVGAPI.CategoryFiles"},
    {"GET", "/core/svg/categoryProject", "SVGAPI.CategoryProject"},
    {"GET", "/core/svg/:category/categoryProject/files", "SVGAPI.CategoryProjectFiles"},
    {"POST", "/core/svg/:category", "SVGAPI.Upload"},
    {"DELETE", "/core/svg/:category", "SVGAPI.Delete"},
    // /core/media
    {"POST", "/core/media/:category", "MediaAPI.Upload"},
    {"POST", "/core/media/fixed/:category", "MediaAPI.UploadFixed"},
    {"PUT", "/core/media/fixed/:category", "MediaAPI.ReplaceUploadFixed"},
    {"GET", "/core/media/:category", "MediaAPI.GetIcon"},
    // /core/mediaLibrary
    {"POST", "/core/mediaLibrary/upload", "MediaLibraryAPI.Upload"},
    {"POST", "/core/mediaLibrary/uploadCompress", "MediaLibraryAPI.UploadCompressFile"},
    {"POST", "/core/mediaLibrary/upload/loading", "MediaLibraryAPI.UploadLoading"},
    {"PATCH", "/core/mediaLibrary/decompress", "MediaLibraryAPI.DecompressFile"},
    {"GET", "/core/mediaLibrary", "MediaLibraryAPI.Query"},
    {"GET", "/core/mediaLibrary/find", "MediaLibraryAPI.FindByName"},
    {"GET", "/core/mediaLibrary/all/file", "MediaLibraryAPI.QueryAllFile"},
    {"GET", "/core/mediaLibrary/all/dir", "MediaLibraryAPI.QueryAllDir"},
    {"POST", "/core/mediaLibrary/mkdir", "MediaLibraryAPI.MkDir"},
    {"PATCH", "/core/mediaLibrary/move", "MediaLibraryAPI.Move"},
    {"PATCH", "/core/mediaLibrary/rename", "MediaLibraryAPI.Rename"},
    {"PATCH", "/core/mediaLibrary/copy", "MediaLibraryAPI.CopyFile"},
    {"DELETE", "/core/mediaLibrary", "MediaLibraryAPI.Delete"},
    {"POST", "/core/mediaLibrary/prepare", "MediaLibraryAPI.Prepare"},
    {"POST", "/core/mediaLibrary/uploadChunk", "MediaLibraryAPI.UploadChunk"},
    // /core/resourceType
    {"GET", "/core/resourceType", "ResourceTypeAPI.Query"},
    {"GET", "/core/resourceType/:id", "ResourceTypeAPI.Get"},
    {"POST", "/core/resourceType", "ResourceTypeAPI.Create"},
    {"PATCH", "/core/resourceType/:id", "ResourceTypeAPI.Update"},
    {"PUT", "/core/resourceType/:id", "ResourceTypeAPI.Replace"},
    {"DELETE", "/core/resourceType/:id", "ResourceTypeAPI.Delete"},
    // /core/style
    {"GET", "/core/style", "StyleAPI.Query"},
    {"GET", "/core/style/:id", "StyleAPI.Get"},
    {"POST", "/core/style", "StyleAPI.Create"},
    {"PATCH", "/core/style/:id", "StyleAPI.Update"},
    {"PUT", "/core/style/:id", "StyleAPI.Replace"},
    {"DELETE", "/core/style/:id", "StyleAPI.Delete"},
    // /core/tabledataclean
    {"GET", "/core/tabledataclean", "TableDataCleanAPI.QueryDeleteTableDataSetting"},
    {"GET", "/core/tabledataclean/:id", "TableDataCleanAPI.GetDeleteTableDataSetting"},
    {"GET", "/core/tabledataclean/instantDelete", "TableDataCleanAPI.InstantTableDataClean"},
    {"POST", "/core/tabledataclean", "TableDataCleanAPI.CreateDeleteTableDataSetting"},
    {"PATCH", "/core/tabledataclean/:id", "TableDataCleanAPI.UpdateDeleteTableDataSetting"},
    {"PUT", "/core/tabledataclean/:id", "TableDataCleanAPI.ReplaceDeleteTableDataSetting"},
    {"DELETE", "/core/tabledataclean/:id", "TableDataCleanAPI.DeleteDeleteTableDataSetting"},
    // /core/tabledataarchive
    {"GET", "/core/tabledataarchive", "TableDataArchiveAPI.QueryArchiveTableDataSetting"},
    {"GET", "/core/tabledataarchive/:id", "TableDataArchiveAPI.GetArchiveTableDataSetting"},
    {"GET", "/core/tabledataarchive/instantArchive", "TableDataArchiveAPI.InstantTableDataArchive"},
    {"POST", "/core/tabledataarchive", "TableDataArchiveAPI.CreateArchiveTableDataSetting"},
    {"PATCH", "/core/tabledataarchive/:id", "TableDataArchiveAPI.UpdateArchiveTableDataSetting"},
    {"PUT", "/core/tabledataarchive/:id", "TableDataArchiveAPI.ReplaceArchiveTableDataSetting"},
    {"DELETE", "/core/tabledataarchive/:id", "TableDataArchiveAPI.DeleteArchiveTableDataSetting"},
    {"POST", "/core/tabledataarchive/restore", "TableDataArchiveAPI.ArchiveWarningRestore"},
    // /core/backup
    {"GET", "/core/backup/export", "BackupAPI.Export"},
    {"GET", "/core/backup/import", "BackupAPI.Import"},
    {"POST", "/core/backup/upload", "BackupAPI.Upload"},
    {"GET", "/core/backup/download/:id", "BackupAPI.Download"},
    {"GET", "/core/backup", "BackupAPI.Query"},
    {"PATCH", "/core/backup/:id", "BackupAPI.Update"},
    {"GET", "/core/backup/:id", "BackupAPI.Get"},
    {"DELETE", "/core/backup/:id", "BackupAPI.Delete"},
    // /core/backupCycle
    {"POST", "/core/backupCycle", "BackupCycleAPI.Create"},
    {"DELETE", "/core/backupCycle/:id", "BackupCycleAPI.Delete"},
    {"PATCH", "/core/backupCycle/:id", "BackupCycleAPI.Update"},
    {"GET", "/core/backupCycle/:id", "BackupCycleAPI.Get"},
    {"GET", "/core/backupCycle", "BackupCycleAPI.Query"},
    // /core/i18n
    {"POST", "/core/i18n", "I18NAPI.Create"},
    {"DELETE", "/core/i18n/:id", "I18NAPI.Delete"},
    {"PATCH", "/core/i18n/:id", "I18NAPI.Update"},
    {"PUT", "/core/i18n/:id", "I18NAPI.Replace"},
    {"GET", "/core/i18n/:id", "I18NAPI.Get"},
    {"GET", "/core/i18n", "I18NAPI.Query"},
    // /core/apipermission
    {"POST", "/core/apipermission", "APIPermissionAPI.Create"},
    {"DELETE", "/core/apipermission/:id", "APIPermissionAPI.Delete"},
    {"PATCH", "/core/apipermission/:id", "APIPermissionAPI.Update"},
    {"PUT", "/core/apipermission/:id", "APIPermissionAPI.Replace"},
    {"GET", "/core/apipermission/:id", "APIPermissionAPI.Get"},
    {"GET", "/core/apipermission", "APIPermissionAPI.Query"},
    // /core/safezone
    {"POST", "/core/safezone", "SafeZoneAPI.Create"},
    {"DELETE", "/core/safezone/:id", "SafeZoneAPI.Delete"},
    {"PATCH", "/core/safezone/:id", "SafeZoneAPI.Update"},
    {"PUT", "/core/safezone/:id", "SafeZoneAPI.Replace"},
    {"GET", "/core/safezone/:id", "SafeZoneAPI.Get"},
    {"GET", "/core/safezone", "SafeZoneAPI.Query"},
    // /core/taskmanager
    {"GET", "/core/taskmanager", "TaskManagerAPI.Query"},
    {"GET", "/core/taskmanager/:id", "TaskManagerAPI.Get"},
    {"POST", "/core/taskmanager", "TaskManagerAPI.Create"},
    {"PATCH", "/core/taskmanager/:id", "TaskManagerAPI.Update"},
    {"PUT", "/core/taskmanager/:id", "TaskManagerAPI.Replace"},
    {"DELETE", "/core/taskmanager/:id", "TaskManagerAPI.Delete"},
    // /core/treestruct
    {"POST", "/core/treestruct", "TreeStructAPI.Create"},
    {"DELETE", "/core/treestruct/:id", "TreeStructAPI.Delete"},
    {"PATCH", "/core/treestruct/:id", "TreeStructAPI.Update"},
    {"PUT", "/core/treestruct/:id", "TreeStructAPI.Replace"},
    {"GET", "/core/treestruct/:id", "TreeStructAPI.Get"},
    {"GET", "/core/treestruct", "TreeStructAPI.Query"},
    // /core/crypto
    {"GET", "/core/crypto/decrypt", "CryptoAPI.Decrypt"},
    {"GET", "/core/crypto/getPublicKey", "CryptoAPI.GetSm2PublicKeyHex"},
};

// The expected group prefixes in registration order, one entry per unbroken run of rows with the
// same document tag. A new group needs an entry at the matching position, and a group whose rows
// are split by another group would show up twice in the collected list and fail the comparison.
const char* const kGroups[] = {
    "/core/t/schema",
    "/core/t",
    "/core/t/:table/d",
    "/core/t/record",
    "/core/app",
    "/core/theme",
    "/core/scriptSetting",
    "/core/message",
    "/core/user",
    "/core/register",
    "/core/role",
    "/core/department",
    "/core/auth",
    "/core/oauthApp",
    "/core/catalog",
    "/core/site",
    "/core/component",
    "/core/configDb",
    "/core/dashboard",
    "/core/dashboardVersion",
    "/core/dataRecord",
    "/core/log",
    "/core/cleancycle",
    "/core/archivecycle",
    "/core/archivedlog",
    "/core/setting",
    "/core/systemVariable",
    "/core/time",
    "/core/data",
    "/core/ws",
    "/core/wechat",
    "/core/sms",
    "/core/svg",
    "/core/media",
    "/core/mediaLibrary",
    "/core/resourceType",
    "/core/style",
    "/core/tabledataclean",
    "/core/tabledataarchive",
    "/core/backup",
    "/core/backupCycle",
    "/core/i18n",
    "/core/apipermission",
    "/core/safezone",
    "/core/taskmanager",
    "/core/treestruct",
    "/core/crypto",
};

// What a test may look at after a call. The values are taken out of the request context, which is
// gone once Call returns. The body is an object even when the answer was not JSON, and full_path
// holds the registered pattern that matched, or an empty string when no route did.
struct Outcome {
  int status = 0;
  Json body;
  std::string full_path;
  http::Params params;
};

// One engine with its modules is built for the whole suite and shared by the tests through static
// members. Calls run real handlers against the same SQLite file, so the tests look at routing,
// refusals and documents and do not depend on rows that an earlier call may have stored or
// removed.
class RouteTableTest : public ::testing::Test {
 protected:
  // The steps follow the dependencies: authenticator and token, then the database, then the
  // modules that take its client, then the route table, and last the engine. An ASSERT here
  // returns from this function alone and leaves the later members null, so the teardown has to
  // cope with a half-built suite.
  static void SetUpTestSuite() {
    // The same object signs the token and is handed to the middleware, the route guard and the
    // modules, so the key may be any text. The lifetime has to outlast the whole suite, because
    // the token is issued once and not renewed.
    auther_ = std::make_shared<auth::JWTAuth>(auth::Options{.signing_key = "route-test-key", .expired = 3600},
                                              std::make_shared<NoRevocations>(), core::SystemClock());
    // The token is issued for "u1", a different name from the "root" given as root user below, so
    // handlers that compare the two see an ordinary caller.
    auto issued = auther_->GenerateToken(Ctx(), auth::Custom{"project"}, "default", "u1");
    ASSERT_TRUE(issued.has_value());
    token_ = issued->GetAccessToken();
    // This object is kept in a static member because it is used twice: as the engine's token step,
    // and in EveryRouteDeclaresItsTokenRule, which asks it which paths are skipped. Sharing it
    // means the declared rules are compared with the skip lists that really apply.
    auto middleware = auth::TokenMiddleware::New(auther_, "root");
    ASSERT_TRUE(middleware.has_value());
    middleware_ = *middleware;

    // The modules that are built, over collaborators that need no server: the tests reach their handlers only
    // where they answer without a store (no SM2 key, refusals) or on the open time route.
    modules_ = std::make_unique<ModuleList>();
    // The result holds an error where the key pair would be. The crypto routes can therefore be
    // built and called, and their handlers find that error instead of a key.
    auto no_key = std::make_shared<system::CryptoBll>(Result<crypto::sm2::KeyPair>(Fail(Errorf("未配置SM2私钥"))));
    // The caller is the root user, so the import is refused at its body before any store is asked.
    modules_->Add(std::make_unique<system::Module>(auther_, nullptr, no_key,
                                                   system::ConfigDbOptions{.clock = core::SystemClock()}));
    // The order of the Add calls is not the order of the groups in kRoutes: the system module goes
    // in first although its crypto rows come last in the table. The expected order therefore has
    // to come from the composing and registering steps further down.
    modules_->Add(std::make_unique<record::Module>(auther_, nullptr, "root"));
    modules_->Add(std::make_unique<media::Module>("", core::SystemClock(), media::MediaOptions{}, auther_));
    modules_->Add(std::make_unique<backup::Module>(nullptr, nullptr, nullptr, core::SystemClock()));
    modules_->Add(std::make_unique<access::Module>(auther_, nullptr));
    // Dependencies not named in the initializer keep their default values. A handler that comes to
    // need one of them must answer with an error when it is absent, because the route loop calls
    // it with a valid token.
    modules_->Add(std::make_unique<auth::Module>(
        auth::ModuleDeps{.auther = auther_, .root_user = "root", .clock = core::SystemClock()}));
    modules_->Add(std::make_unique<user::Module>(
        auther_, user::UserServiceDeps{.root_user = "root", .clock = core::SystemClock()}));
    // The catalogs answer from a SQLite file of the test's own, so nothing here needs a server.
    config::GormConf sqlite;
    // The driver is chosen by this string, and the path below is the setting that belongs to it.
    sqlite.DBType = "sqlite3";
    sqlite.Sqlite3.Path = (SqliteDir() / "core.db").string();
    // Opening can fail, for instance on an unwritable temporary directory. The assertion then
    // stops the setup with the error's text before an absent client is handed to the modules.
    auto opened = sql::NewDB(sqlite, core::SystemClock());
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    // The whole opened value is kept, not just its client, because its cleanup function has to run
    // at teardown. From here on the modules may be given db_.client; those added above this line
    // get no client from it.
    db_ = std::move(*opened);
    modules_->Add(std::make_unique<dashboard::Module>(db_.client, auther_));
    // The ways into a project over the same file: the handlers refuse at their input or answer that a
    // collaborator is missing.
    modules_->Add(std::make_unique<auth::EntryModule>(
        auth::EntryDeps{.auther = auther_, .db = db_.client, .root_user = "root", .clock = core::SystemClock()}));
    // The settings read the same file; no operations service answers, and nothing here writes settings.
    settings::OperationOptions operation{.address = "http://127.0.0.1:1", .timeout = std::chrono::milliseconds(200)};
    // The address is port 1 on the loopback interface and the timeout is 200 milliseconds, so a
    // handler that does call the operations service gets a quick failure instead of stalling the
    // suite. The store made here is shared by the settings module, the log store and the schema
    // store, which is why it comes before them.
    auto setting = settings::SettingStore::New(nullptr, db_.client, nullptr, operation);
    ASSERT_TRUE(setting.has_value()) << setting.error().Text();
    modules_->Add(std::make_unique<settings::Module>(auther_, *setting,
                                                     std::make_shared<cache::Caches>(core::SystemClock()), "",
                                                     settings::SystemVariableDeps{.clock = core::SystemClock()}));
    // The log store reads the database and the shared settings, so it can be filled in only after
    // both exist.
    oplog::LogStoreDeps log_deps;
    log_deps.db = db_.client;
    log_deps.settings = *setting;
    // Ownership passes to the list with the unique_ptr, so the reference that Add returns is the
    // remaining way to reach this module. It is needed a few lines below for LogWriter, which the
    // table definitions use to write their log entries.
    auto& log_module =
        modules_->Add(std::make_unique<oplog::Module>(auther_, core::SystemClock(), std::move(log_deps), "root"));
    // These dependencies are gathered here, while the log module is at hand, but the module itself
    // is added only after the data and archive modules.
    schema::TableSchemaDeps schema_deps;
    schema_deps.clock = core::SystemClock();
    schema_deps.store = std::make_shared<schema::TableSchemaStore>(
        db_.client, nullptr, *setting, std::make_shared<schema::RowTypeCaches>(core::SystemClock()));
    // The log writer comes from the module added just above, so the log module has to be in the
    // list before the schema dependencies are complete.
    schema_deps.log = log_module.LogWriter();
    schema_deps.root_user = "root";
    // The record reads over the same file: an unknown table is refused at its check.
    tabledata::ModuleDeps tabledata_deps;
    // The members are filled in dependency order: the table store first, then the record store
    // that takes it, then the permission service that takes both. Setting the records before the
    // tables would pass a null table store on.
    tabledata_deps.clock = core::SystemClock();
    tabledata_deps.db = db_.client;
    // This is a second table store over the same file, with its own row type caches and without
    // the settings store that the first one has. The two share data through the database file, not
    // through one cache object.
    tabledata_deps.tables = std::make_shared<schema::TableSchemaStore>(
        db_.client, nullptr, nullptr, std::make_shared<schema::RowTypeCaches>(core::SystemClock()));
    tabledata_deps.records =
        std::make_shared<tabledata::TableDataStore>(db_.client, tabledata_deps.tables, nullptr, nullptr);
    tabledata_deps.root_user = "root";
    // The permission service works on the same table and record stores as the data module, so a
    // permission check and the read that follows it look at the same objects.
    tabledata::PermissionDeps perm;
    perm.clock = core::SystemClock();
    perm.db = db_.client;
    perm.tables = tabledata_deps.tables;
    // The adapter is built from the two stores while tabledata_deps still holds them. After the
    // move into the module below, those pointers can no longer be relied on.
    perm.records = std::make_shared<tabledata::StoreRecordReader>(tabledata_deps.records, tabledata_deps.tables);
    perm.root_user = "root";
    // The permission dependencies are moved from here, so every field of perm has to be set above
    // this line. The service also has to be in tabledata_deps before that structure is moved into
    // its module.
    tabledata_deps.permission_service = std::make_shared<tabledata::PermissionService>(std::move(perm));
    modules_->Add(std::make_unique<tabledata::Module>(auther_, std::move(tabledata_deps)));
    // The archive after the records, as in the app: the settings over the same file (the writers refuse the suite's
    // ordinary user), the runs and the restore without record services (they answer an error).
    modules_->Add(std::make_unique<archive::Module>(
        archive::ModuleDeps{.auther = auther_, .db = db_.client, .root_user = "root", .clock = core::SystemClock()}));
    // The table definitions come after the records they cascade into, as in the app.
    modules_->Add(std::make_unique<schema::Module>(auther_, std::move(schema_deps)));
    // The history queries without a time-series server: a query list reaches the handler and its refusals.
    modules_->Add(std::make_unique<tsdb::Module>(
        tsdb::ModuleDeps{.auther = auther_, .clock = core::SystemClock(), .root_user = "root"}));
    // The websocket endpoint without its broker consumers: a plain GET is no upgrade and opens no session.
    auto sessions = std::make_shared<realtime::SessionEnv>();
    // The session environment gets the same authenticator as everything else, so a token accepted
    // by the HTTP step is judged by the same key when a socket opens.
    sessions->auther = auther_;
    sessions->clock = core::SystemClock();
    modules_->Add(std::make_unique<realtime::Module>(nullptr, sessions));
    // Composing has to wait until the last Add, because a module added later would not be in the
    // table. It returns a result, so a table that cannot be composed ends the setup with the
    // error's text instead of producing a partly filled engine.
    auto table = ComposeRoutes(*modules_);
    ASSERT_TRUE(table.has_value()) << table.error().Text();
    // The router takes over the table and is given a guard that enforces the token rule of a row.
    // This guard is separate from the token step: the step works from skip lists of paths, the
    // guard from what a route declares.
    router_ = std::make_unique<Router>(std::move(*table), auth::TokenRuleGuard(auther_));
    engine_ = std::make_unique<http::Engine>("test");
    // Without this handler the answer for an unmatched path would not be the one that
    // UnknownRoutesGetTheNoRouteAnswer looks for, with code 100030003 in a JSON body.
    engine_->NoRoute(http::NoRouteHandler());
    // The token step is installed before the routes are registered, so it is already in place when
    // their handlers are added behind it. Keep this line above Register.
    engine_->Use(auth::HttpTokenMiddleware(middleware_));
    ASSERT_TRUE(router_->Register(*engine_).has_value());
    // RegistrationError returns a status, so has_value() being true means that no error occurred.
    // Both this and the result of Register are checked, because a failure recorded by the engine
    // itself would otherwise go unnoticed until some route is missing.
    ASSERT_TRUE(engine_->RegistrationError().has_value()) << engine_->RegistrationError().error().Text();
  }
  // Teardown runs in the reverse order of the setup: the engine first, then the router that
  // supplied its routes, then the modules behind them. The database is closed only when no module
  // is left to use its client.
  static void TearDownTestSuite() {
    engine_.reset();
    router_.reset();
    modules_.reset();
    // The function is empty when the setup stopped before the database was opened, and calling an
    // empty std::function would throw.
    if (db_.cleanup) db_.cleanup();
    // Assigning an empty value drops the suite's own hold on the client before the directory is
    // deleted, so the file is not removed while this member still refers to it.
    db_ = {};
    std::error_code ec;
    // The overload with an error code does not throw, so a directory that is missing after a
    // failed setup does not turn into a second failure. The code is deliberately not looked at.
    std::filesystem::remove_all(SqliteDir(), ec);
  }

  static std::filesystem::path SqliteDir() {
    // The process id keeps two test processes on one machine from sharing a database file. The
    // result is the same on every call within a process, so the setup and the teardown agree on
    // the directory without storing it.
    return std::filesystem::temp_directory_path() / ("core-route-test-" + std::to_string(::getpid()));
  }

  // With the suite's valid token unless `with_token` is false.
  static Outcome Call(const std::string& method, const std::string& path, bool with_token = true) {
    // The request is filled in by hand because no socket or parser is involved. The three path
    // fields get the same text, which is right only while the test paths contain no query string
    // and no escaped characters; a path with either would need them set apart.
    http::Request req;
    req.method = method;
    req.path = path;
    req.raw_path = path;
    req.target = path;
    // The header is left out completely for a call without a token, which is a different case from
    // an empty or malformed one.
    if (with_token) req.headers.Add("Authorization", "Bearer " + token_);
    http::Context c(std::move(req));
    // The handlers have finished when Serve returns, so status, body, pattern and parameters can
    // be read from the context straight afterwards.
    engine_->Serve(c);
    Outcome o;
    o.status = c.Status();
    // With the last argument false, nlohmann::json returns a discarded value for invalid text
    // instead of throwing. Files, empty bodies and plain text therefore end up as an empty object
    // on the next line, and a lookup such as value("code", 0) gives 0.
    o.body = Json::parse(c.Res().body, nullptr, false);
    if (!o.body.is_object()) o.body = Json::object();  // lets the checks fail instead of throwing
    // FullPath is the pattern, not the requested path: a call to /core/app/v-id gives
    // /core/app/:id here. That makes it the most direct proof of which route was taken.
    o.full_path = c.FullPath();
    o.params = c.PathParams();
    return o;
  }

  // These members are static because SetUpTestSuite and Call are static and the fixture object
  // itself is created anew for every test.
  static std::shared_ptr<auth::JWTAuth> auther_;
  static std::string token_;
  static std::shared_ptr<const auth::TokenMiddleware> middleware_;
  static sql::Opened db_;
  static std::unique_ptr<ModuleList> modules_;
  static std::unique_ptr<Router> router_;
  static std::unique_ptr<http::Engine> engine_;
};

// Static data members that are not inline need a definition outside the class. The pointers start
// out null and the token empty until the setup fills them.
std::shared_ptr<auth::JWTAuth> RouteTableTest::auther_;
std::string RouteTableTest::token_;
std::shared_ptr<const auth::TokenMiddleware> RouteTableTest::middleware_;
sql::Opened RouteTableTest::db_;
std::unique_ptr<ModuleList> RouteTableTest::modules_;
std::unique_ptr<Router> RouteTableTest::router_;
std::unique_ptr<http::Engine> RouteTableTest::engine_;

// A concrete path for a pattern: ":name" becomes "v-name", the catch-all "*id" becomes "x1".
std::string SamplePath(std::string_view pattern, http::Params& params) {
  std::string out;
  size_t i = 0;
  while (i < pattern.size()) {
    // The index i stands on a slash, so the pattern has to begin with one. For "/core/app" the
    // first round finds j = 5 and the segment "core", the second finds no further slash, sets j to
    // the length 9 and takes "app".
    size_t j = pattern.find('/', i + 1);
    if (j == std::string_view::npos) j = pattern.size();
    std::string_view seg = pattern.substr(i + 1, j - i - 1);
    if (seg.starts_with(':')) {
      std::string name(seg.substr(1));
      params.emplace_back(name, "v-" + name);
      out += "/v-" + name;
    } else if (seg.starts_with('*')) {
      // A catch-all parameter keeps its leading slash, unlike a ":name" parameter, so the expected
      // value is "/x1" while the path still gets a single slash.
      params.emplace_back(std::string(seg.substr(1)), "/x1");
      out += "/x1";
    } else {
      out += "/" + std::string(seg);
    }
    // This moves to the next slash or to the end. The search began at i + 1, so j is larger than i
    // and the loop ends.
    i = j;
  }
  return out;
}

void ExpectNotBuilt(const Outcome& o, const std::string& op) {
  EXPECT_EQ(o.status, 501);
  EXPECT_EQ(o.body.value("code", 0), 501);
  EXPECT_EQ(o.body.value("message", ""), op + " 尚未实现");
  EXPECT_EQ(o.body.value("detail", ""), op + " 尚未实现");
}

TEST_F(RouteTableTest, EveryRouteReachesItsOperation) {
  // The total is written out so that adding or removing a row is a conscious change. The same
  // number appears in the registration and token rule tests and has to be changed there too,
  // together with the counts per method.
  ASSERT_EQ(std::size(kRoutes), 306u);
  for (const auto& r : kRoutes) {
    // The list is new in each round because SamplePath appends to it.
    http::Params want;
    std::string path = SamplePath(r.pattern, want);
    std::string op = r.op;
    // A catch-all remainder without "change/" or "many" is an update.
    if (op.ends_with(".GetHandler")) op = op.substr(0, op.size() - std::string_view("GetHandler").size()) + "Update";
    SCOPED_TRACE(std::string(r.method) + " " + path + " -> " + op);
    Outcome o = Call(r.method, path);
    // This code belongs to the no-route answer. Checking the code and not the status 404 lets a
    // handler answer that its record "v-id" does not exist without being mistaken for an unmatched
    // path.
    EXPECT_NE(o.body.value("code", 0), 100030003);
    // The handlers that are built answer for themselves; every operation still in the not-built table is a
    // stand-in.
    bool built = true;
    // The comparison uses r.op, not the rewritten op, because the not-built table is matched by
    // the name in the route table. One side is a string_view so that the text is compared and not
    // two pointers.
    for (const auto& row : app::NotBuiltRoutes()) built = built && std::string_view(r.op) != row.operation;
    // A built handler may answer with success or with a refusal, since most of its collaborators
    // are absent; what it may not do is answer 501. The two checks below then prove which route it
    // was.
    if (built) EXPECT_NE(o.status, 501);
    else ExpectNotBuilt(o, op);
    EXPECT_EQ(o.full_path, r.pattern);
    // The comparison includes the order, so a route with two parameters, such as table and id, has
    // to deliver them from left to right.
    EXPECT_EQ(o.params, want);
  }
}

TEST_F(RouteTableTest, RegistrationFollowsTheTableWithDocuments) {
  const auto& routes = engine_->Routes();
  // This stops the test on a wrong count, because the loop below reads routes[i + 2] for each row
  // and would otherwise run past the end. The additional two are the file route's GET and HEAD
  // entries.
  ASSERT_EQ(routes.size(), 306u + 2u);
  // The static file route comes first and answers GET and HEAD.
  EXPECT_EQ(routes[0].method, "GET");
  EXPECT_EQ(routes[0].path, "/core/fileServer/*filepath");
  EXPECT_EQ(routes[1].method, "HEAD");
  EXPECT_EQ(routes[1].path, "/core/fileServer/*filepath");

  std::map<std::string, int> by_method;
  std::vector<std::string> group_order;
  for (size_t i = 0; i < std::size(kRoutes); ++i) {
    // The offset of two steps over the file route's entries, so row 0 of kRoutes is compared with
    // routes[2].
    const auto& got = routes[i + 2];
    const auto& want = kRoutes[i];
    SCOPED_TRACE(std::string(want.method) + " " + want.pattern);
    EXPECT_EQ(got.method, want.method);
    EXPECT_EQ(got.path, want.pattern);
    // The description of a route's document carries the operation name. This links a path to its
    // operation even for built handlers, whose answers do not contain that name.
    EXPECT_EQ(got.doc.description, want.op);
    EXPECT_FALSE(got.doc.summary.empty());
    // This has to be an ASSERT, since the next lines read tags[0].
    ASSERT_EQ(got.doc.tags.size(), 1u);
    // A tag is recorded only when it differs from the one before. The fourteen rows of
    // /core/t/schema give a single entry, while a schema row placed after the /core/t rows would
    // add the prefix again and break the comparison with kGroups.
    if (group_order.empty() || group_order.back() != got.doc.tags[0]) group_order.push_back(got.doc.tags[0]);
    EXPECT_TRUE(std::string(got.path).starts_with(got.doc.tags[0]));
    ++by_method[got.method];
  }
  EXPECT_EQ(group_order, std::vector<std::string>(std::begin(kGroups), std::end(kGroups)));
  // The five counts add up to 306. They help to locate a mistake: a route registered under the
  // wrong method leaves the total right but shifts two of these numbers.
  EXPECT_EQ(by_method, (std::map<std::string, int>{{"GET", 120}, {"POST", 77}, {"PUT", 31}, {"PATCH", 41},
                                                   {"DELETE", 37}}));

  // The API document lists every route of the table, and not the file route.
  Json doc = http::SwaggerDocument(routes, "/core");
  // In the document the routes are grouped by path, with one member per method, so the operations
  // are summed over the paths. GET and POST of /core/t/record are one path with two operations.
  // Two routes that ended up with the same path and method would overwrite each other and lower
  // the sum.
  size_t operations = 0;
  for (auto& [path, ops] : doc["paths"].items()) {
    EXPECT_EQ(path.find("fileServer"), std::string::npos);
    operations += ops.size();
  }
  EXPECT_EQ(operations, 306u);
  // One path is checked literally to pin the conversion: the "/core" base is cut off, and ":table"
  // and ":id" become names in braces.
  EXPECT_TRUE(doc["paths"].contains("/t/{table}/d/{id}"));
}

// Every route declares its token rule and the document shows it. The rule is "none" exactly where the token step's
// skip lists cover the route's paths, "optional" where the handler lets a caller without a token through, and
// "required" everywhere else.
TEST_F(RouteTableTest, EveryRouteDeclaresItsTokenRule) {
  // Entries are written as method, space and pattern, the same form as the key built in the loop
  // below. A misspelt entry matches no route and is caught by the count of optional routes at the
  // end.
  std::set<std::string> optional = {
      "GET /core/t/record",
      "POST /core/user/check",
      "GET /core/media/:category",
      "GET /core/crypto/getPublicKey",
      "POST /core/auth/project/token",
      "GET /core/auth/i18n",
      "GET /core/dashboard/:id",
      "GET /core/style",
      "GET /core/style/:id",
  };
  // The access resources refuse a missing token in their handlers, with the authenticator's own error.
  for (const std::string base : {"/core/oauthApp", "/core/safezone", "/core/apipermission"}) {
    // Six routes for each of three resources make 18, which with the nine listed above gives 27
    // optional routes.
    for (const std::string& route : {"GET " + base, "GET " + base + "/:id", "POST " + base, "PATCH " + base + "/:id",
                                    "PUT " + base + "/:id", "DELETE " + base + "/:id"}) {
      optional.insert(route);
    }
  }
  // Routes under a skipped path that still ask for a token: themes and sites are read before login, but changed
  // only by callers with one.
  const std::set<std::string> required = {"POST /core/theme", "DELETE /core/theme/:id", "PATCH /core/theme/:id",
                                          "PUT /core/theme/:id",  "POST /core/site",      "DELETE /core/site/:id",
                                          "PATCH /core/site/:id", "PUT /core/site/:id"};
  // The document is built from the routes as registered, so the loop can compare what a route
  // declares with what a reader of the document is told.
  Json doc = http::SwaggerDocument(engine_->Routes(), "/core");
  std::map<std::string, int> counts;
  for (const auto& r : engine_->Routes()) {
    // Nothing but the file route lacks a summary, as the registration test shows, so this drops
    // two entries and leaves the 306 of the table.
    if (r.doc.summary.empty()) continue;  // the static file route
    const std::string key = r.method + " " + r.path;
    SCOPED_TRACE(key);
    http::Params unused;
    // The skip lists are asked with a concrete path and no method. GET and POST of /core/theme
    // therefore get the same answer, which is why the changing routes need the separate required
    // set.
    const bool skipped = middleware_->SkipHttp(SamplePath(r.path, unused));
    // The order of the choices matters. The required set goes first because its paths are skipped
    // as well. A skipped path goes before the optional set, so an entry that is both counts as
    // "none" and makes the optional count at the end too small.
    std::string want = required.contains(key) ? "required"
                       : skipped              ? "none"
                       : optional.contains(key) ? "optional"
                                                : "required";
    EXPECT_EQ(r.doc.token, want);
    ++counts[r.doc.token];

    std::vector<std::string> names;
    // The first five characters are "/core", which the document leaves out of its paths.
    std::string p = r.path.substr(5);
    // Each parameter is rewritten in braces. In "/t/:table/d/:id" the first hit is at 3 and the
    // next slash at 9, so six characters are replaced by "{table}"; the last one has no slash
    // after it and runs to the end. The search resumes at the same position, which now holds a
    // brace, so it moves on to the next parameter.
    for (auto pos = p.find_first_of(":*"); pos != std::string::npos; pos = p.find_first_of(":*", pos)) {
      auto end = p.find('/', pos);
      p.replace(pos, (end == std::string::npos ? p.size() : end) - pos,
                "{" + p.substr(pos + 1, (end == std::string::npos ? p.size() : end) - pos - 1) + "}");
    }
    std::string method = r.method;
    // OpenAPI documents use lower-case method names as keys, while the engine stores them in upper
    // case.
    std::transform(method.begin(), method.end(), method.begin(), ::tolower);
    // Indexing a mutable document with an unknown key inserts null instead of failing. A route
    // missing from the document is still noticed, because value() throws on null and the test
    // fails.
    const Json& op = doc["paths"][p][method];
    // The document shows what the guard asks: a right stricter than "any" needs a token whatever the row's rule.
    if (r.doc.rights != "any") want = "required";
    // By now want may have been raised from "none" or "optional" to "required". The comparison
    // with the row's own rule has to stay above that step, since it concerns the declaration and
    // not the effective demand.
    EXPECT_EQ(op.value("x-token", ""), want);
    // The default is null, which equals none of the arrays below. An open route therefore has to
    // carry an explicit empty list; leaving the field out fails the test.
    Json security = op.value("security", Json());
    if (want == "required") {
      EXPECT_EQ(security, Json::parse(R"([{"ApiKeyAuth":[]}])"));
    } else if (want == "optional") {
      // In OpenAPI the entries of this list are alternatives, and the empty object means no
      // credentials. Key or nothing is how an optional token is expressed.
      EXPECT_EQ(security, Json::parse(R"([{"ApiKeyAuth":[]},{}])"));
    } else if (want == "none") {
      // An empty list says that the operation asks for no credentials, even if the document sets a
      // default for the rest.
      EXPECT_EQ(security, Json::array());
    }
  }
  // A fourth spelling of the rule, or an empty one, would be counted under its own key and leave
  // this sum short of 306.
  EXPECT_EQ(counts["required"] + counts["optional"] + counts["none"], 306);
  // This catches entries of the optional set that matched no route or were overruled by the skip
  // lists, which the loop itself would not report.
  EXPECT_EQ(counts["optional"], static_cast<int>(optional.size()));
}

// Without a token a required route is refused before its operation runs, the same way for built and not-built ones;
// optional and open routes still reach their operation.
TEST_F(RouteTableTest, RequiredRoutesRefuseARequestWithoutAToken) {
  // The engine's routes are used here and not kRoutes, because the expectation depends on the rule
  // declared in each route's document.
  for (const auto& r : engine_->Routes()) {
    if (r.doc.summary.empty()) continue;
    http::Params unused;
    std::string path = SamplePath(r.path, unused);
    SCOPED_TRACE(r.method + " " + path);
    // The last argument leaves the Authorization header out. The path is the same sample path as
    // in the calls with a token, so the missing token is the difference that counts.
    Outcome o = Call(r.method, path, false);
    if (r.doc.token == "required") {
      // Status, code and detail together identify the refusal for a missing token. A not-built
      // route has to give it too and not its 501, which proves that the check runs before the
      // operation.
      EXPECT_EQ(o.status, 401);
      EXPECT_EQ(o.body.value("code", 0), 100010002);
      EXPECT_EQ(o.body.value("detail", ""), "未找到令牌");
    } else {
      // The status is left open because an optional route may still refuse in its handler, with
      // another text. What must not appear is the detail of the general refusal, since that would
      // mean the operation was not reached.
      EXPECT_NE(o.body.value("detail", ""), "未找到令牌");
    }
  }
}

TEST_F(RouteTableTest, LiteralSegmentsWinAndFallBackToParameters) {
  struct Case {
    const char* method;
    const char* path;
    const char* op;
    http::Params params;
  };
  // The rows come in pairs that differ in one segment or in the method. "/core/t/schema/d" has one
  // segment after the literal "schema" and is a definition with id "d". "/core/t/schema/d/r1" has
  // no match below "schema", so the engine goes back and takes "schema" as the table name.
  // "/core/t/schema/tag" needs another segment for the tag route and becomes an id.
  const Case cases[] = {
      {"GET", "/core/t/x/d/checkAdd", "TableDataAPI.CheckAdd", {{"table", "x"}}},
      {"GET", "/core/t/x/d/archive", "TableDataAPI.FindArchiveTableData", {{"table", "x"}}},
      {"GET", "/core/t/x/d/r1", "TableDataAPI.Get", {{"table", "x"}, {"id", "r1"}}},
      {"DELETE", "/core/t/x/d/many", "TableDataAPI.DeleteMany", {{"table", "x"}}},
      {"DELETE", "/core/t/x/d/drop", "TableDataAPI.Drop", {{"table", "x"}}},
      {"DELETE", "/core/t/x/d/r1", "TableDataAPI.Delete", {{"table", "x"}, {"id", "r1"}}},
      {"GET", "/core/t/schema/d", "TableSchemaAPI.Get", {{"id", "d"}}},
      {"GET", "/core/t/record/d", "TableRecordAPI.Get", {{"id", "d"}}},
      {"GET", "/core/t/schema/tag", "TableSchemaAPI.Get", {{"id", "tag"}}},
      {"GET", "/core/t/schema/tag/s1", "TableSchemaAPI.FindTagByID", {{"id", "s1"}}},
      {"GET", "/core/t/schema/d/r1", "TableDataAPI.Get", {{"table", "schema"}, {"id", "r1"}}},
      {"GET", "/core/t/count", "TableSchemaAPI.StatsNodeUnderModel", {}},
      {"GET", "/core/wechat", "WeChatAPI.ProcessSignature", {}},
      {"POST", "/core/wechat", "WeChatAPI.ProcessEvent", {}},
      {"GET", "/core/auth/user", "AuthAPI.GetCurrentUserInfo", {}},
      {"PUT", "/core/auth/user", "AuthAPI.ModifyCurrentUserInfo", {}},
      {"POST", "/core/auth/login", "AuthAPI.Login", {}},
      {"POST", "/core/auth/login/refresh-token", "AuthAPI.RefreshToken", {}},
      {"GET", "/core/auth/login/dashboard", "AuthAPI.LoginDashboard", {}},
      {"POST", "/core/dashboard/offlineImport", "DashboardAPI.OfflineImport", {}},
      {"POST", "/core/dashboard/onlineImport", "DashboardAPI.OnlineImport", {}},
      {"POST", "/core/dashboard/d1", "DashboardAPI.CopyAndUpdateByID", {{"id", "d1"}}},
      {"GET", "/core/dashboard/export/d1", "DashboardAPI.Export", {{"id", "d1"}}},
      {"GET", "/core/dashboard/export", "DashboardAPI.Get", {{"id", "export"}}},
      {"GET", "/core/component/export", "ComponentAPI.Get", {{"id", "export"}}},
      {"POST", "/core/component/export", "ComponentAPI.Export", {}},
      {"GET", "/core/message/read", "MessageAPI.ReadQuery", {}},
      {"PATCH", "/core/message/read/batch", "MessageAPI.ReadBatch", {}},
      {"PATCH", "/core/message/read/m1", "MessageAPI.Read", {{"id", "m1"}}},
      {"GET", "/core/log/export/excel", "LogAPI.Export", {{"type", "excel"}}},
      {"GET", "/core/backup/export", "BackupAPI.Export", {}},
      {"GET", "/core/backup/import", "BackupAPI.Import", {}},
      {"GET", "/core/backup/download/b1", "BackupAPI.Download", {{"id", "b1"}}},
      {"DELETE", "/core/mediaLibrary", "MediaLibraryAPI.Delete", {}},
      {"GET", "/core/cleancycle/c1", "CycleAPI.QueryCycleByName", {{"id", "c1"}}},
      {"POST", "/core/cleancycle/cleanonce", "CycleAPI.ExecCleanOnce", {}},
      {"GET", "/core/tabledataclean/instantDelete", "TableDataCleanAPI.InstantTableDataClean", {}},
      {"GET", "/core/tabledataarchive/instantArchive", "TableDataArchiveAPI.InstantTableDataArchive", {}},
      {"POST", "/core/t/x/d/import/excel/true/false", "TableDataAPI.ImportExcel",
       {{"table", "x"}, {"notSkip", "true"}, {"replaceAll", "false"}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.path);
    Outcome o = Call(k.method, k.path);
    // A built operation answers for itself; the parameters show which route it was.
    bool built = true;
    // No catch-all is among these cases, so the operation name can be looked up as it stands,
    // without the rewriting that the route loop does.
    for (const auto& row : app::NotBuiltRoutes()) built = built && std::string_view(k.op) != row.operation;
    if (built) {
      EXPECT_NE(o.status, 501);
    } else {
      ExpectNotBuilt(o, k.op);
    }
    // The parameters tell the competing routes apart. POST /core/dashboard/offlineImport must give
    // none, whereas a match on /core/dashboard/:id would give id = "offlineImport".
    EXPECT_EQ(o.params, k.params);
  }
  // The roles and departments are built: their literals win as well.
  const Case built[] = {
      {"GET", "/core/role/admin/check", "/core/role/admin/check", {}},
      {"GET", "/core/role/admin", "/core/role/:id", {{"id", "admin"}}},
      {"POST", "/core/department/recursion", "/core/department/recursion", {}},
  };
  // In this second table the op field holds the expected pattern and not an operation name, and it
  // is compared with the matched path.
  for (const auto& k : built) {
    SCOPED_TRACE(std::string(k.method) + " " + k.path);
    Outcome o = Call(k.method, k.path);
    EXPECT_EQ(o.full_path, k.op);
    EXPECT_EQ(o.params, k.params);
  }
  // The log-type catalogue is built: the literal wins over the entry id.
  Outcome types = Call("GET", "/core/log/type");
  EXPECT_EQ(types.full_path, "/core/log/type");
  // An entry lookup would have delivered id = "type", so an empty list confirms the literal.
  EXPECT_TRUE(types.params.empty());
  // A built operation answers for itself: "fixed" falls back to the listing's parameter.
  Outcome icons = Call("GET", "/core/media/fixed");
  EXPECT_EQ(icons.full_path, "/core/media/:category");
  EXPECT_EQ(icons.params, (http::Params{{"category", "fixed"}}));
  // "category" is both a literal and a category name of the SVG library.
  Outcome svg = Call("GET", "/core/svg/category/category/files");
  // The first "category" matches the literal route, but nothing continues from there for GET, so
  // the engine falls back and binds it as the parameter. The second one is the fixed segment of
  // the pattern.
  EXPECT_EQ(svg.full_path, "/core/svg/:category/category/files");
  EXPECT_EQ(svg.params, (http::Params{{"category", "category"}}));
  // With nothing after it, the same word stays the literal route.
  EXPECT_EQ(Call("GET", "/core/svg/category").full_path, "/core/svg/category");
}

TEST_F(RouteTableTest, CatchAllPatchesDispatchOnTheRestOfThePath) {
  struct Case {
    const char* path;
    const char* op;
    http::Params params;
  };
  // The captured value includes the slash after the prefix and may span several segments, as
  // "/a/b/c" shows. The dispatch works on that remainder: "/change/abc" leads to a change, "/many"
  // to an update of many records, and a text with neither to a plain update.
  const Case cases[] = {
      {"/core/t/schema/change/abc", "TableSchemaAPI.Change", {{"id", "/change/abc"}}},
      {"/core/t/schema/abc", "TableSchemaAPI.Update", {{"id", "/abc"}}},
      {"/core/t/schema/a/b/c", "TableSchemaAPI.Update", {{"id", "/a/b/c"}}},
      {"/core/t/x/d/change/r1", "TableDataAPI.Change", {{"table", "x"}, {"id", "/change/r1"}}},
      {"/core/t/x/d/many", "TableDataAPI.UpdateMany", {{"table", "x"}, {"id", "/many"}}},
      // "many" is looked for first.
      {"/core/t/x/d/change/many", "TableDataAPI.UpdateMany", {{"table", "x"}, {"id", "/change/many"}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    // The calls carry the token, so an answer of 400 comes from the handler's reading of its input
    // and not from the token step.
    Outcome o = Call("PATCH", k.path);
    // Both catch-alls are built: their handlers read the body or the query (none here) whichever way they dispatch.
    EXPECT_EQ(o.status, 400) << k.op;
    EXPECT_EQ(o.params, k.params);
  }
}

TEST_F(RouteTableTest, UnknownRoutesGetTheNoRouteAnswer) {
  struct Case {
    const char* method;
    const char* path;
  };
  // Three kinds of miss are covered. A known path with an unregistered method, such as PUT
  // /core/theme or HEAD /core/user, is answered 404 and not 405, and HEAD is not derived from GET.
  // A path with a segment too many, too few or wrong, such as /core/t/x/y/z without the "d",
  // matches nothing. /other/user lies outside the /core prefix.
  const Case cases[] = {
      {"PUT", "/core/t/record"},          {"GET", "/core/register/admin"}, {"PUT", "/core/theme"},
      {"PATCH", "/core/theme"},           {"POST", "/core/setting"},       {"POST", "/core/setting/s1"},
      {"HEAD", "/core/user"},             {"HEAD", "/core/t/schema/s1"},   {"OPTIONS", "/core/user"},
      {"DELETE", "/core/t/x/d"},          {"GET", "/core/mediaLibrary/x"}, {"PATCH", "/core/media/fixed/c"},
      {"GET", "/core/t/x/y/z"},           {"GET", "/core/nothing"},        {"GET", "/core"},
      {"POST", "/core/register/admin/x"}, {"GET", "/other/user"},          {"GET", "/core/media/fixed/c"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.path);
    // A valid token is sent, so the token step lets the request through and the answer comes from
    // the no-route handler.
    Outcome o = Call(k.method, k.path);
    EXPECT_EQ(o.status, 404);
    EXPECT_EQ(o.body.value("code", 0), 100030003);
    EXPECT_EQ(o.body.value("message", ""), "未找到请求路由");
    // The pattern is empty because nothing matched. This separates the case from a handler that
    // answers 404 for a missing record.
    EXPECT_EQ(o.full_path, "");
  }
}

}  // namespace
}  // namespace core::app
