#include "settings/module.h"

#include "frame/grpc/router.h"
#include "frame/http/route_table.h"
#include "settings/setting_provider.h"

namespace core::settings {

Module::Module(std::shared_ptr<const auth::Auther> auther, std::shared_ptr<const SettingStore> store,
               std::shared_ptr<cache::Caches> caches, std::string warningkind)
    : auther_(std::move(auther)),
      setting_store_(std::move(store)),
      setting_service_(std::make_shared<SettingService>(setting_store_, std::move(caches), std::move(warningkind))),
      setting_api_(setting_service_, auther_) {}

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
}

Status Module::Providers(grpcserver::ProviderRegistry& providers) {
  setting_provider_ = std::make_unique<SettingProvider>(providers.Chain(), setting_service_, auther_);
  return providers.Add<::core::SettingService>(setting_provider_.get());
}

}  // namespace core::settings
