// The first registration of a project: it creates the project's database or schema and every table of the shared
// model, refuses once the project has any user, stores the administrator and the project's first records (the
// settings with the default warning kinds, the super-administrator role, the default site, the default application
// user of the project "default" and the 256 safe zones) in one transaction, then logs the administrator in: a token
// of the process's authenticator, the login record "<project>/login" and the login entry of the operation log.
#pragma once

#include <cstdint>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "entity/user.h"
#include "frame/auth/auther.h"
#include "frame/base/clock.h"
#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::sql {
class Client;
class SimpleClient;
}  // namespace core::sql
namespace core::redis {
class Client;
}
namespace core::user {
class UserStore;
}
namespace core::settings {
class SettingStore;
}
namespace core::oplog {
class Log;
}

namespace core::auth {

class RoleStore;

// The fixed rows of a new project.
inline constexpr std::string_view kSuperAdminRoleId = "63bbe63057ed18243e9d9d02";
inline constexpr std::string_view kSuperAdminRoleName = "超级管理员";
inline constexpr std::string_view kDefaultSiteId = "641d3aab05587f4e04934334";
inline constexpr std::string_view kDefaultAppUserId = "defaultApp";

struct RegisterDeps {
  std::shared_ptr<sql::Client> db;
  std::shared_ptr<const Auther> auther;  // the process's authenticator: tokens live JWTAuth.Expired seconds
  std::shared_ptr<redis::Client> redis;  // the login record; null: the registration answers a clear error
  std::shared_ptr<const user::UserStore> users;
  std::shared_ptr<const RoleStore> roles;
  std::shared_ptr<const settings::SettingStore> settings;
  std::shared_ptr<const oplog::Log> log;  // null: no login entry
  std::string root_user;                  // Root.UserName
  std::string warningkind;                // Warningkind: a JSON list replacing the default warning kinds
  // API.ak and API.sk: the key pair of the project "default"'s application user. Without both no such user is
  // made (an application user with an empty secret would let anyone in).
  std::string app_key;
  std::string app_secret;
  std::shared_ptr<Clock> clock;  // required: the registration's validity window and login entry
};

// The application user the project "default" is set up with: id "defaultApp", the key as its name and the secret as
// its password. None for another project, and none without both halves of the key pair.
std::optional<entity::User> DefaultAppUser(std::string_view project, const std::string& key,
                                           const std::string& secret);

// What a registration answers: the ten keys of the login record and the token text.
struct Registered {
  Json reply;
  std::string token;
};

class RegisterService {
 public:
  explicit RegisterService(RegisterDeps deps);

  // `body` is the request as sent (the reply echoes its department, rolesIds and dashboard); `form` its user form.
  Result<Registered> RegisterAdmin(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                                   const Json& body, entity::UserSchema form) const;

  // The seeding transaction: the administrator, the settings, the role, the site, the default application user
  // (project "default" with a key pair) and the safe zones. Any failure rolls everything back.
  Status RegisterAdminTx(const Ctx& ctx, std::string_view project, const entity::User& admin) const;

  // The settings' warning block: the default kinds, or the configured list.
  Result<Json> WarningSetting() const;
  // The seven built-in warning kinds.
  static const Json& DefaultWarningKinds();

 private:
  void WriteLoginLog(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                     const std::string& user_id) const;

  RegisterDeps d_;
  // Registrations of one project run one at a time in this process: the loser of two first registrations then
  // finds the winner's administrator. Between processes the unique user name lets only one commit.
  mutable std::array<std::mutex, 32> locks_;
};

}  // namespace core::auth
