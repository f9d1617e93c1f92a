// The small endpoints of the system: SM2 crypto, the server clock (with its websocket) and the export and import of
// a project's configuration collections. The first module of the tree and the example to follow: it owns its
// store, services and handlers as members and adds its route rows, each with its token rule.
#pragma once

#include <memory>

#include "frame/auth/auther.h"
#include "frame/base/module.h"
#include "system/config_db_api.h"
#include "system/config_db_bll.h"
#include "system/config_db_model.h"
#include "system/crypto_api.h"
#include "system/crypto_bll.h"
#include "system/time_api.h"
#include "system/time_bll.h"

namespace core::sql {
class Client;
}

namespace core::system {

class Module final : public core::Module {
 public:
  // `crypto`: the SM2 service over the deployment's key (CryptoBll::FromEnvironment).
  Module(std::shared_ptr<const auth::Auther> auther, std::shared_ptr<sql::Client> db,
         std::shared_ptr<const CryptoBll> crypto, ConfigDbOptions config_db = {});
  // With the SM2 key of the environment; fails on a key that is configured but unusable.
  static Result<std::unique_ptr<Module>> New(std::shared_ptr<const auth::Auther> auther,
                                             std::shared_ptr<sql::Client> db, ConfigDbOptions config_db);

  std::string_view Name() const override { return "system"; }
  void Routes(http::RouteTable& routes) override;

 private:
  // Members in dependency order: stores, services, handlers.
  int64_t config_db_max_size_;
  std::shared_ptr<ConfigDbModel> config_db_model_;
  std::shared_ptr<ConfigDbBll> config_db_bll_;
  std::shared_ptr<const CryptoBll> crypto_bll_;
  std::shared_ptr<TimeBll> time_bll_;
  ConfigDbAPI config_db_api_;
  CryptoAPI crypto_api_;
  TimeAPI time_api_;
};

}  // namespace core::system
