// The built handlers the router binds, over collaborators that need no server: the route tests only reach them
// without a token (refused before any store is asked) or on the open time route.
#pragma once

#include <memory>

#include "endpoints/config_db_api.h"
#include "endpoints/config_db_bll.h"
#include "endpoints/config_db_model.h"
#include "endpoints/crypto_api.h"
#include "endpoints/crypto_bll.h"
#include "endpoints/time_api.h"
#include "endpoints/time_bll.h"
#include "frame/auth/auther.h"
#include "router/handlers.h"

namespace core::router::testing {

struct TestBuiltHandlers {
  std::shared_ptr<const auth::Auther> auther =
      std::make_shared<auth::JWTAuth>(auth::Options{.signing_key = "route-test-key"}, nullptr);
  endpoints::CryptoAPI crypto{
      std::make_shared<endpoints::CryptoBll>(Result<crypto::sm2::KeyPair>(Fail(Errorf("未配置SM2私钥")))), auther};
  endpoints::TimeAPI time{std::make_shared<endpoints::TimeBll>()};
  endpoints::ConfigDbAPI config_db{
      std::make_shared<endpoints::ConfigDbBll>(std::make_shared<endpoints::ConfigDbModel>(nullptr)), auther};

  BuiltHandlers Bind() { return BuiltHandlers{.ConfigDb = config_db, .Time = time, .Crypto = crypto}; }
};

}  // namespace core::router::testing
