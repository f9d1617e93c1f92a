// The current user's own profile: the e-mail address, phone number, own menu, home dashboard and user name. Menu
// and home-page changes of a restricted caller (neither the root user nor a super user) are guarded by permission
// keys of his login permission context; the change is written into that context and into the user row.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::redis {
class Client;
}
namespace core::sql {
class Client;
}
namespace core::user {
class UserStore;
}
namespace core::tabledata {
class PermissionService;
}

namespace core::auth {

struct ProfileDeps {
  std::shared_ptr<sql::Client> db;
  std::shared_ptr<redis::Client> redis;
  std::shared_ptr<const user::UserStore> users;
  std::shared_ptr<const tabledata::PermissionService> permissions;
  std::string root_user;
};

class ProfileService {
 public:
  explicit ProfileService(ProfileDeps deps);

  // The number of users of the project (every kind); a project without the table counts 0.
  Result<int64_t> CountUsers(const Ctx& ctx, std::string_view project) const;
  // The caller's login permission context as the front end reads it.
  Result<Json> GetCurrentUserInfo(const Ctx& ctx, std::string_view project, const std::string& caller) const;
  // Applies the change (email, phone, mainmenu, dashboard, username; other keys are dropped) and answers the
  // caller's updated context.
  Result<Json> ModifyCurrentUserInfo(const Ctx& ctx, std::string_view project, const std::string& caller,
                                     Json change) const;

 private:
  Status CheckRights(const Json& context, const Json& change) const;
  // Two changes of one caller's profile run one after the other, so neither loses the other's values in the
  // stored context.
  std::mutex& LockOf(std::string_view project, const std::string& caller) const;

  ProfileDeps d_;
  mutable std::array<std::mutex, 64> locks_;
};

}  // namespace core::auth
