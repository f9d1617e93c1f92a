// The settings document under "/core/setting". The token step leaves these paths alone (the login page reads the
// safe part before anyone has a token), so each handler that needs its caller verifies the token itself.
#pragma once

#include <memory>

#include "frame/auth/auther.h"
#include "frame/base/codes.h"
#include "frame/http/context.h"
#include "settings/setting_service.h"

namespace core::settings {

class SettingAPI {
 public:
  SettingAPI(std::shared_ptr<const SettingService> service, std::shared_ptr<const auth::Auther> auther);

  // PUT: the whole document; {"InsertedID": id}.
  void Create(http::Context& c);
  // PATCH: changed keys ("<object>.<member>" sets a member of an object; null clears a column); {"status":"OK"}.
  void Update(http::Context& c);
  // GET, parameter "query": the document with the header "Count"; {} with Count 0 for a caller without a token.
  void Query(http::Context& c);
  // GET part, parameter "query": the safe part, without a token.
  void QuerySafe(http::Context& c);

 private:
  Result<auth::TokenUser> Caller(http::Context& c) const;

  std::shared_ptr<const SettingService> service_;
  std::shared_ptr<const auth::Auther> auther_;
};

}  // namespace core::settings
