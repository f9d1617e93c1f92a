// The HTTP route table of the system: every route under "/core" bound to one operation of one handler object, and
// the static file route.
#pragma once

#include <string>

#include "frame/base/error.h"
#include "frame/http/engine.h"
#include "frame/http/http_server.h"
#include "router/handlers.h"

namespace core::router {

class Router final : public http::IRouter {
 public:
  explicit Router(const Handlers& h);

  // "/core".
  std::string Prefixes() const override;
  // Registers the whole table (RegisterAPI); always succeeds. Registration faults surface through the engine.
  Status Register(http::Engine& engine) override;
  void RegisterAPI(http::Engine& engine);

  // The handler objects, one per resource, in the order the wiring builds them. Owned by the wiring.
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
  TreeStructHandler& TreeStructAPI;
};

}  // namespace core::router
