#include "system/module.h"

#include "frame/http/route_table.h"

namespace core::system {

Module::Module(std::shared_ptr<const auth::Auther> auther, std::shared_ptr<sql::Client> db,
               std::shared_ptr<const CryptoBll> crypto, ConfigDbOptions config_db)
    : config_db_max_size_(config_db.max_size > 0 ? config_db.max_size : kConfigDbMaxSize),
      config_db_model_(std::make_shared<ConfigDbModel>(std::move(db))),
      config_db_bll_(std::make_shared<ConfigDbBll>(config_db_model_, std::move(config_db))),
      crypto_bll_(std::move(crypto)),
      time_bll_(std::make_shared<TimeBll>(config_db_bll_->SharedClock())),
      config_db_api_(config_db_bll_, auther),
      crypto_api_(crypto_bll_, auther),
      time_api_(time_bll_) {}

Result<std::unique_ptr<Module>> Module::New(std::shared_ptr<const auth::Auther> auther,
                                            std::shared_ptr<sql::Client> db, ConfigDbOptions config_db) {
  auto crypto = CryptoBll::FromEnvironment();
  if (!crypto) return Fail(crypto.error());
  return std::make_unique<Module>(std::move(auther), std::move(db), *crypto, std::move(config_db));
}

void Module::Routes(http::RouteTable& routes) {
  using http::TokenRule;
  auto bind = [](auto& api, auto op) { return [&api, op](http::Context& c) { (api.*op)(c); }; };
  // The export and the import carry a project's whole configuration, and decrypting is not for anonymous callers:
  // these ask for a token although no skip list covers them. The public key is open: the login page encrypts the
  // password with it before the caller has a token. "/core/time" is on the skip list.
  routes.Add({
      {"GET", "/core/configDb/download", bind(config_db_api_, &ConfigDbAPI::Download), "ConfigDbAPI.Download",
       "export the configuration database", TokenRule::kRequired, Who::kAnyCaller},
      {"GET", "/core/configDb/collectionNames", bind(config_db_api_, &ConfigDbAPI::CollectionNames),
       "ConfigDbAPI.CollectionNames", "tables of the configuration database", TokenRule::kRequired, Who::kAnyCaller},
      {"POST", "/core/configDb/upload", bind(config_db_api_, &ConfigDbAPI::Upload), "ConfigDbAPI.Upload",
       "import into the configuration database", TokenRule::kRequired, Who::kAdmins,
       static_cast<size_t>(config_db_max_size_),
       // The file is streamed into a temporary file and read from there: memory stays flat whatever its size.
       http::BodyOptions{http::BodyMode::kMultipart, static_cast<size_t>(config_db_max_size_)}},
      {"GET", "/core/time", bind(time_api_, &TimeAPI::GetTime), "TimeAPI.GetTime", "server time in Unix milliseconds",
       TokenRule::kNone, Who::kAnyCaller},
      {"GET", "/core/time/ws", bind(time_api_, &TimeAPI::RealTime), "TimeAPI.RealTime",
       "websocket that sends the server time", TokenRule::kNone, Who::kAnyCaller},
      {"GET", "/core/crypto/decrypt", bind(crypto_api_, &CryptoAPI::Decrypt), "CryptoAPI.Decrypt",
       "decrypt an SM2 cipher text", TokenRule::kRequired, Who::kAnyCaller},
      {"GET", "/core/crypto/getPublicKey", bind(crypto_api_, &CryptoAPI::GetSm2PublicKeyHex),
       "CryptoAPI.GetSm2PublicKeyHex", "SM2 public key in hexadecimal", TokenRule::kOptional, Who::kAnyCaller},
  });
}

}  // namespace core::system
