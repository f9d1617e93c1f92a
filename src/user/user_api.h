// The users under "/core/user" for the web front end: the list of ordinary users, one user, creation, change,
// replacement and deletion, the caller's own password and the credential check. Every handler but the credential
// check verifies the caller's token before it calls the service.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "frame/auth/auther.h"
#include "frame/http/context.h"
#include "user/user_service.h"

namespace core::auth {
class AuthService;
}

namespace core::user {

// The request steps the user and the application-user handlers share.
class UserHandlerBase {
 public:
  UserHandlerBase(std::shared_ptr<const UserService> service, std::shared_ptr<const auth::Auther> auther);

 protected:
  // The caller's user id; answers the refusal and gives nothing when the token does not verify.
  std::optional<std::string> Caller(http::Context& c) const;
  // The request type the header claims, as it counts for the caller of the token (TrustedRequestType).
  std::string RequestType(http::Context& c) const;
  // The list for the front end with the filter member "type" forced to `type` (null: users without a type).
  void QueryOfType(http::Context& c, const Json& type) const;
  void GetOne(http::Context& c) const;
  void DeleteOne(http::Context& c) const;
  // `app`: the application-user group (type forced to "app", the approval notice answered as an error).
  void CreateOne(http::Context& c, bool app) const;
  void UpdateOne(http::Context& c, bool app) const;
  void ReplaceOne(http::Context& c) const;

  std::shared_ptr<const UserService> service_;
  std::shared_ptr<const auth::Auther> auther_;
};

class UserAPI : public UserHandlerBase {
 public:
  // `login`: the password login whose failure counting, freeze and captcha the credential check shares (null: the
  // check answers that it is not available).
  UserAPI(std::shared_ptr<const UserService> service, std::shared_ptr<const auth::Auther> auther,
          std::shared_ptr<const auth::AuthService> login);

  // Only users without a type: application users are listed under "/core/app".
  void Query(http::Context& c) { QueryOfType(c, Json()); }
  void Get(http::Context& c) { GetOne(c); }
  void Delete(http::Context& c) { DeleteOne(c); }
  void Create(http::Context& c) { CreateOne(c, false); }
  void Update(http::Context& c) { UpdateOne(c, false); }
  void Replace(http::Context& c) { ReplaceOne(c); }
  // The caller's own password: a check ("password") or a change ("old_password" to "new_password").
  void UpdateCurrentUserPassword(http::Context& c);
  // A name and password checked like a sign-in; answers the stored user without its password.
  void CheckUser(http::Context& c);

 private:
  std::shared_ptr<const auth::AuthService> login_;
};

}  // namespace core::user
