// The handler type the router binds for each API resource. A resource that is not built yet is served by its
// stand-in below src/router/pending/, which answers 501; the resource's own handler replaces it by changing its alias
// here (and its include) to the real type.
#pragma once

#include "endpoints/config_db_api.h"
#include "endpoints/crypto_api.h"
#include "endpoints/time_api.h"

#include "router/pending/api_permission_api.h"
#include "router/pending/app_api.h"
#include "router/pending/auth_api.h"
#include "router/pending/backup_api.h"
#include "router/pending/backup_cycle_api.h"
#include "router/pending/catalog_api.h"
#include "router/pending/component_api.h"
#include "router/pending/cycle_api.h"
#include "router/pending/dashboard_api.h"
#include "router/pending/dashboard_draft_api.h"
#include "router/pending/data_record_api.h"
#include "router/pending/dept_api.h"
#include "router/pending/i18n_api.h"
#include "router/pending/log_api.h"
#include "router/pending/media_api.h"
#include "router/pending/media_library_api.h"
#include "router/pending/message_api.h"
#include "router/pending/oauth_app_api.h"
#include "router/pending/resource_type_api.h"
#include "router/pending/role_api.h"
#include "router/pending/safe_zone_api.h"
#include "router/pending/script_setting_api.h"
#include "router/pending/setting_api.h"
#include "router/pending/site_api.h"
#include "router/pending/sms_api.h"
#include "router/pending/style_api.h"
#include "router/pending/svg_api.h"
#include "router/pending/system_variable_api.h"
#include "router/pending/table_data_api.h"
#include "router/pending/table_data_archive_api.h"
#include "router/pending/table_data_clean_api.h"
#include "router/pending/table_record_api.h"
#include "router/pending/table_schema_api.h"
#include "router/pending/task_manager_api.h"
#include "router/pending/theme_api.h"
#include "router/pending/tree_struct_api.h"
#include "router/pending/tsdb_api.h"
#include "router/pending/user_api.h"
#include "router/pending/websocket_api.h"
#include "router/pending/wechat_api.h"

namespace core::router {

using SettingHandler = pending::SettingApi;
using DeptHandler = pending::DeptApi;
using AuthHandler = pending::AuthApi;
using OauthAppHandler = pending::OauthAppApi;
using RoleHandler = pending::RoleApi;
using UserHandler = pending::UserApi;
using AppHandler = pending::AppApi;
using CatalogHandler = pending::CatalogApi;
using SiteHandler = pending::SiteApi;
using ComponentHandler = pending::ComponentApi;
using ConfigDbHandler = endpoints::ConfigDbAPI;
using DashboardHandler = pending::DashboardApi;
using DashboardDraftHandler = pending::DashboardDraftApi;
using DataRecordHandler = pending::DataRecordApi;
using LogHandler = pending::LogApi;
using CycleHandler = pending::CycleApi;
using MessageHandler = pending::MessageApi;
using SVGHandler = pending::SVGApi;
using ThemeHandler = pending::ThemeApi;
using TimeHandler = endpoints::TimeAPI;
using TsdbHandler = pending::TsdbApi;
using WebsocketHandler = pending::WebsocketApi;
using WeChatHandler = pending::WeChatApi;
using MediaHandler = pending::MediaApi;
using MediaLibraryHandler = pending::MediaLibraryApi;
using ResourceTypeHandler = pending::ResourceTypeApi;
using StyleHandler = pending::StyleApi;
using TableDataHandler = pending::TableDataApi;
using TableSchemaHandler = pending::TableSchemaApi;
using TableRecordHandler = pending::TableRecordApi;
using SmsHandler = pending::SmsApi;
using TableDataArchiveHandler = pending::TableDataArchiveApi;
using TableDataCleanHandler = pending::TableDataCleanApi;
using SystemVariableHandler = pending::SystemVariableApi;
using ScriptSettingHandler = pending::ScriptSettingApi;
using BackupHandler = pending::BackupApi;
using BackupCycleHandler = pending::BackupCycleApi;
using I18NHandler = pending::I18NApi;
using APIPermissionHandler = pending::APIPermissionApi;
using SafeZoneHandler = pending::SafeZoneApi;
using TaskManagerHandler = pending::TaskManagerApi;
using CryptoHandler = endpoints::CryptoAPI;
using TreeStructHandler = pending::TreeStructApi;

// One handler object per resource, by reference: the wiring owns the objects and keeps them alive until exit.
struct Handlers {
  // Being references, these members must all be bound when a Handlers is created: it cannot be
  // default-constructed or assigned to later. Copying one copies the bindings, so both copies
  // reach the same handler objects. The order of declaration matters too, because the designated
  // initializers in BindPending have to follow it.
  SettingHandler& SettingAPI;
  DeptHandler& DeptAPI;
  AuthHandler& AuthAPI;
  OauthAppHandler& OauthAppAPI;
  RoleHandler& RoleAPI;
  UserHandler& UserAPI;
  AppHandler& AppAPI;
  CatalogHandler& CatalogAPI;
  SiteHandler& SiteAPI;
  ComponentHandler& ComponentAPI;
  // One of the three members whose alias already names a type from endpoints; it is bound from
  // BuiltHandlers, as TimeAPI and CryptoAPI are.
  ConfigDbHandler& ConfigDbAPI;
  DashboardHandler& DashboardAPI;
  DashboardDraftHandler& DashboardDraftAPI;
  DataRecordHandler& DataRecordAPI;
  LogHandler& LogAPI;
  CycleHandler& CycleAPI;
  MessageHandler& MessageAPI;
  SVGHandler& SVGAPI;
  ThemeHandler& ThemeAPI;
  TimeHandler& TimeAPI;
  TsdbHandler& TsdbAPI;
  WebsocketHandler& WebsocketAPI;
  WeChatHandler& WeChatAPI;
  MediaHandler& MediaAPI;
  MediaLibraryHandler& MediaLibraryAPI;
  ResourceTypeHandler& ResourceTypeAPI;
  StyleHandler& StyleAPI;
  // Live data, its archive and its cleaning are served by three separate objects with types of
  // their own, not by one handler in different modes.
  TableDataHandler& TableDataAPI;
  TableSchemaHandler& TableSchemaAPI;
  TableRecordHandler& TableRecordAPI;
  SmsHandler& SmsAPI;
  TableDataArchiveHandler& TableDataArchiveAPI;
  TableDataCleanHandler& TableDataCleanAPI;
  SystemVariableHandler& SystemVariableAPI;
  ScriptSettingHandler& ScriptSettingAPI;
  BackupHandler& BackupAPI;
  BackupCycleHandler& BackupCycleAPI;
  I18NHandler& I18NAPI;
  APIPermissionHandler& APIPermissionAPI;
  SafeZoneHandler& SafeZoneAPI;
  TaskManagerHandler& TaskManagerAPI;
  CryptoHandler& CryptoAPI;
  // A resource added after this one also goes last in the initializer list of BindPending.
  // Forgetting it there is a compile error, since a reference member cannot be left unbound.
  TreeStructHandler& TreeStructAPI;
};

// The stand-ins of the resources not built yet, owned in one place by whoever builds the router.
struct PendingHandlers {
  // These are the objects themselves, and Handlers refers straight to them, so this struct must
  // stay in place for as long as the router uses it. Copying or moving it does not carry the
  // bindings along: they still lead to the members of the original. The types are spelled out with
  // pending:: and not through the aliases, so changing an alias does not alter what is stored
  // here.
  pending::SettingApi Setting;
  pending::DeptApi Dept;
  pending::AuthApi Auth;
  pending::OauthAppApi OauthApp;
  pending::RoleApi Role;
  pending::UserApi User;
  pending::AppApi App;
  pending::CatalogApi Catalog;
  pending::SiteApi Site;
  pending::ComponentApi Component;
  pending::DashboardApi Dashboard;
  pending::DashboardDraftApi DashboardDraft;
  pending::DataRecordApi DataRecord;
  pending::LogApi Log;
  pending::CycleApi Cycle;
  pending::MessageApi Message;
  pending::SVGApi SVG;
  pending::ThemeApi Theme;
  pending::TsdbApi Tsdb;
  pending::WebsocketApi Websocket;
  pending::WeChatApi WeChat;
  pending::MediaApi Media;
  pending::MediaLibraryApi MediaLibrary;
  pending::ResourceTypeApi ResourceType;
  pending::StyleApi Style;
  pending::TableDataApi TableData;
  pending::TableSchemaApi TableSchema;
  pending::TableRecordApi TableRecord;
  pending::SmsApi Sms;
  pending::TableDataArchiveApi TableDataArchive;
  pending::TableDataCleanApi TableDataClean;
  pending::SystemVariableApi SystemVariable;
  pending::ScriptSettingApi ScriptSetting;
  pending::BackupApi Backup;
  pending::BackupCycleApi BackupCycle;
  pending::I18NApi I18N;
  pending::APIPermissionApi APIPermission;
  pending::SafeZoneApi SafeZone;
  pending::TaskManagerApi TaskManager;
  // Members are destroyed in reverse order of declaration, so this one goes first, and by then no
  // request may still reach any of them through a Handlers.
  pending::TreeStructApi TreeStruct;
};

// The handlers of the resources that are built, owned by the wiring.
struct BuiltHandlers {
  ConfigDbHandler& ConfigDb;
  TimeHandler& Time;
  // The struct is just a bundle of references, so it may be a temporary in the call to
  // BindPending: the result refers to the handlers themselves and not to this bundle. The handlers
  // still have to outlive the router.
  CryptoHandler& Crypto;
};

// The handler references of the router: the built handlers and the stand-ins of the rest. A resource that gets its
// own handler moves from PendingHandlers to BuiltHandlers.
inline Handlers BindPending(PendingHandlers& p, const BuiltHandlers& b) {
  return Handlers{
      .SettingAPI = p.Setting,
      .DeptAPI = p.Dept,
      .AuthAPI = p.Auth,
      .OauthAppAPI = p.OauthApp,
      .RoleAPI = p.Role,
      .UserAPI = p.User,
      .AppAPI = p.App,
      .CatalogAPI = p.Catalog,
      .SiteAPI = p.Site,
      .ComponentAPI = p.Component,
      .ConfigDbAPI = b.ConfigDb,
      .DashboardAPI = p.Dashboard,
      .DashboardDraftAPI = p.DashboardDraft,
      .DataRecordAPI = p.DataRecord,
      .LogAPI = p.Log,
      .CycleAPI = p.Cycle,
      .MessageAPI = p.Message,
      .SVGAPI = p.SVG,
      .ThemeAPI = p.Theme,
      .TimeAPI = b.Time,
      .TsdbAPI = p.Tsdb,
      .WebsocketAPI = p.Websocket,
      .WeChatAPI = p.WeChat,
      .MediaAPI = p.Media,
      .MediaLibraryAPI = p.MediaLibrary,
      .ResourceTypeAPI = p.ResourceType,
      .StyleAPI = p.Style,
      .TableDataAPI = p.TableData,
      .TableSchemaAPI = p.TableSchema,
      .TableRecordAPI = p.TableRecord,
      .SmsAPI = p.Sms,
      .TableDataArchiveAPI = p.TableDataArchive,
      .TableDataCleanAPI = p.TableDataClean,
      .SystemVariableAPI = p.SystemVariable,
      .ScriptSettingAPI = p.ScriptSetting,
      .BackupAPI = p.Backup,
      .BackupCycleAPI = p.BackupCycle,
      .I18NAPI = p.I18N,
      .APIPermissionAPI = p.APIPermission,
      .SafeZoneAPI = p.SafeZone,
      .TaskManagerAPI = p.TaskManager,
      .CryptoAPI = b.Crypto,
      .TreeStructAPI = p.TreeStruct,
  };
}

}  // namespace core::router
