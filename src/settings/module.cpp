#include "settings/module.h"

#include "frame/grpc/router.h"
#include "frame/http/route_table.h"
#include "settings/setting_provider.h"
#include "settings/system_variable_provider.h"

namespace core::settings {

Module::Module(std::shared_ptr<const auth::Auther> auther, std::shared_ptr<const SettingStore> store,
               std::shared_ptr<cache::Caches> caches, std::string warningkind, SystemVariableDeps variables)
    : auther_(std::move(auther)),
      setting_store_(std::move(store)),
      setting_service_(std::make_shared<SettingService>(setting_store_, caches, std::move(warningkind),
                                                        variables.root_user)),
      setting_api_(setting_service_, auther_),
      root_user_(std::move(variables.root_user)),
      variable_store_(std::make_shared<SystemVariableStore>(std::move(variables.db), std::move(variables.redis))),
      variable_service_(std::make_shared<SystemVariableService>(variable_store_, std::move(variables.log),
                                                                std::move(variables.mq), std::move(caches))),
      variable_api_(variable_service_, auther_) {}

Module::~Module() = default;

void Module::Routes(http::RouteTable& routes) {
  using http::TokenRule;
  auto bind = [this](void (SettingAPI::*op)(http::Context&)) {
    return [this, op](http::Context& c) { (setting_api_.*op)(c); };
  };
  // The token step skips "/core/setting": the safe part is read on the login page, and a full read without a token
  // answers the empty document. The writes verify the caller in their handlers.
  routes.Add({
      {"PUT", "/core/setting", bind(&SettingAPI::Create), "SettingAPI.Create", "store the settings document",
       TokenRule::kNone},
      {"PATCH", "/core/setting", bind(&SettingAPI::Update), "SettingAPI.Update",
       "change fields of the settings document", TokenRule::kNone},
      {"GET", "/core/setting", bind(&SettingAPI::Query), "SettingAPI.Query", "the settings document", TokenRule::kNone},
      {"GET", "/core/setting/part", bind(&SettingAPI::QuerySafe), "SettingAPI.QuerySafe",
       "part of the settings document", TokenRule::kNone},
  });
  auto var = [this](void (SystemVariableAPI::*op)(http::Context&)) {
    return [this, op](http::Context& c) { (variable_api_.*op)(c); };
  };
  // The token step skips "/core/systemVariable": reads are open, writes verify the caller in their handlers.
  routes.Add({
      {"GET", "/core/systemVariable", var(&SystemVariableAPI::Query), "SystemVariableAPI.Query",
       "list system variables", TokenRule::kNone},
      {"GET", "/core/systemVariable/:id", var(&SystemVariableAPI::Get), "SystemVariableAPI.Get",
       "read a system variable", TokenRule::kNone},
      {"POST", "/core/systemVariable", var(&SystemVariableAPI::Create), "SystemVariableAPI.Create",
       "create a system variable", TokenRule::kNone},
      {"PATCH", "/core/systemVariable/:id", var(&SystemVariableAPI::Update), "SystemVariableAPI.Update",
       "update a system variable", TokenRule::kNone},
      {"PUT", "/core/systemVariable/:id", var(&SystemVariableAPI::Replace), "SystemVariableAPI.Replace",
       "replace a system variable", TokenRule::kNone},
      {"DELETE", "/core/systemVariable/:id", var(&SystemVariableAPI::Delete), "SystemVariableAPI.Delete",
       "delete a system variable", TokenRule::kNone},
  });
}

Status Module::Providers(grpcserver::ProviderRegistry& providers) {
  setting_provider_ = std::make_unique<SettingProvider>(providers.Chain(), setting_service_, auther_);
  if (auto st = providers.Add<::core::SettingService>(setting_provider_.get()); !st) return st;
  variable_provider_ = std::make_unique<SystemVariableProvider>(providers.Chain(), variable_service_, root_user_);
  return providers.Add<::core::SystemVariableService>(variable_provider_.get());
}

}  // namespace core::settings
