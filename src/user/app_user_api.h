// The application users under "/core/app": accounts that programs log in with through a key (the user's name) and a
// secret (its password). The twin of the user handler, listing only users of the type "app".
#pragma once

#include "user/user_api.h"

namespace core::user {

class AppUserAPI : public UserHandlerBase {
 public:
  using UserHandlerBase::UserHandlerBase;

  void Query(http::Context& c) { QueryOfType(c, Json(std::string(kTypeApp))); }
  void Get(http::Context& c) { GetOne(c); }
  void Delete(http::Context& c) { DeleteOne(c); }
  void Create(http::Context& c) { CreateOne(c, true); }
  void Update(http::Context& c) { UpdateOne(c, true); }
  void Replace(http::Context& c) { ReplaceOne(c); }
};

}  // namespace core::user
