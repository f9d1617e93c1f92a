// The project settings: the settings document's service, its HTTP handlers and its gRPC provider, over the settings
// store that the wiring builds once (every other subsystem reads the settings and the dependency list through it).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "frame/auth/auther.h"
#include "frame/base/module.h"
#include "settings/setting_api.h"
#include "settings/setting_service.h"
#include "settings/setting_store.h"

namespace core::cache {
class Caches;
}

namespace core::settings {

class SettingProvider;

class Module final : public core::Module {
 public:
  // `warningkind`: the configuration value `Warningkind`.
  Module(std::shared_ptr<const auth::Auther> auther, std::shared_ptr<const SettingStore> store,
         std::shared_ptr<cache::Caches> caches, std::string warningkind);
  ~Module() override;

  std::string_view Name() const override { return "settings"; }
  void Routes(http::RouteTable& routes) override;
  Status Providers(grpcserver::ProviderRegistry& providers) override;

  // The full read that other parts of the system (the data client, backup and restore) call.
  const SettingService& Setting() const { return *setting_service_; }

 private:
  // Members in dependency order: stores, services, handlers, providers.
  std::shared_ptr<const auth::Auther> auther_;
  std::shared_ptr<const SettingStore> setting_store_;
  std::shared_ptr<const SettingService> setting_service_;
  SettingAPI setting_api_;
  std::unique_ptr<SettingProvider> setting_provider_;  // built once the server's chain exists
};

}  // namespace core::settings
