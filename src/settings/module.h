// The project settings: the settings document's service, its HTTP handlers and its gRPC provider, over the settings
// store that the wiring builds once (every other subsystem reads the settings and the dependency list through it);
// the system variables: their store, their service with its change log and notices, handlers and provider; and the
// in-app messages with their recipients' read and delete state, kept in the same project databases.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "backup/source_list.h"
#include "frame/auth/auther.h"
#include "frame/base/clock.h"
#include "frame/base/module.h"
#include "settings/message_api.h"
#include "settings/message_service.h"
#include "settings/message_store.h"
#include "settings/setting_api.h"
#include "settings/setting_service.h"
#include "settings/setting_store.h"
#include "settings/system_variable_api.h"
#include "settings/system_variable_excel.h"
#include "settings/system_variable_service.h"
#include "settings/system_variable_store.h"

namespace core::user {
class CallerView;
}
namespace core::cache {
class Caches;
}
namespace core::mq {
class MQ;
}
namespace core::oplog {
class Log;
}
namespace core::redis {
class Client;
}
namespace core::sql {
class Client;
}

namespace core::settings {

class MessageProvider;
class SettingProvider;
class SystemVariableProvider;

// What the system variables and the messages are built from. Without `db` every variable and message operation fails
// as unavailable; without `log` or `mq` variable changes are neither logged nor announced.
struct SystemVariableDeps {
  std::shared_ptr<sql::Client> db;
  std::shared_ptr<redis::Client> redis;
  std::shared_ptr<mq::MQ> mq;
  std::shared_ptr<const oplog::Log> log;
  std::string root_user;  // `Root.UserName`: the acting user of gRPC writes, who sees every message
  UserNameLookup user_name;  // the acting user's name in the import log; empty: left empty
  std::string excel_folder = std::string(kExcelWorkFolder);  // the work folder of the spreadsheets
  // The caller view the item-level checks ask (null: a view over the store and the caches).
  std::shared_ptr<const user::CallerView> callers;
  std::shared_ptr<Clock> clock;  // required: the import log's time
};

class Module final : public core::Module, public backup::SourceModule {
 public:
  // `warningkind`: the configuration value `Warningkind`.
  Module(std::shared_ptr<const auth::Auther> auther, std::shared_ptr<const SettingStore> store,
         std::shared_ptr<cache::Caches> caches, std::string warningkind, SystemVariableDeps variables = {});
  ~Module() override;

  std::string_view Name() const override { return "settings"; }
  void Routes(http::RouteTable& routes) override;
  Status Providers(grpcserver::ProviderRegistry& providers) override;
  void BackupSources(backup::SourceList& sources) override;

  // The full read that other parts of the system (the data client, backup and restore) call.
  const SettingService& Setting() const { return *setting_service_; }
  // The system variables for the data client, the backup restore and the websocket subscriptions.
  const SystemVariableService& SystemVariable() const { return *variable_service_; }
  // The system variable spreadsheets.
  const SystemVariableExcel& VariableExcel() const { return *variable_excel_; }
  // The messages for the backup export and restore.
  const MessageService& Message() const { return *message_service_; }

 private:
  // Members in dependency order: stores, services, handlers, providers.
  std::shared_ptr<const auth::Auther> auther_;
  std::shared_ptr<const SettingStore> setting_store_;
  std::shared_ptr<const SettingService> setting_service_;
  SettingAPI setting_api_;
  std::unique_ptr<SettingProvider> setting_provider_;  // built once the server's chain exists
  std::string root_user_;
  std::shared_ptr<const user::CallerView> callers_;  // who may claim the request type "service"
  std::shared_ptr<const SystemVariableStore> variable_store_;
  std::shared_ptr<const SystemVariableService> variable_service_;
  std::shared_ptr<const SystemVariableExcel> variable_excel_;
  SystemVariableAPI variable_api_;
  std::unique_ptr<SystemVariableProvider> variable_provider_;  // built once the server's chain exists
  std::shared_ptr<const MessageStore> message_store_;
  std::shared_ptr<const MessageService> message_service_;
  MessageAPI message_api_;
  std::unique_ptr<MessageProvider> message_provider_;  // built once the server's chain exists
};

}  // namespace core::settings
