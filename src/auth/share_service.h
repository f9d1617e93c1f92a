// Share links: a logged-in user shares the application, or one dashboard, with people who have no account. A share
// creates a throw-away share user (random name, a password nobody learns, the roles and departments chosen, an end of
// validity), logs it in at once through a token of the project's token life and stores its login permission
// context. The shared dashboard also gets a share entry in the operation log, announced on the broker.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "frame/base/clock.h"
#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::user {
class CallerView;
}
namespace core::sql {
class Client;
}
namespace core::redis {
class Client;
}
namespace core::mq {
class MQ;
}
namespace core::cache {
class Caches;
}
namespace core::user {
class UserStore;
}
namespace core::schema {
class TableSchemaStore;
}
namespace core::tabledata {
class PermissionService;
}
namespace core::oplog {
class Log;
}

namespace core::auth {

class EntryLogin;
class LoginDashboardReader;

inline constexpr int64_t kShareDefaultValidity = 1209600;  // seconds: 14 days

// Creates a user through the user service as a service call of the root user (the dashboard share); the document
// is the user's API form.
using ShareUserCreate = std::function<Status(const Ctx& ctx, std::string_view project, Json& doc)>;

struct ShareDeps {
  std::shared_ptr<sql::Client> db;
  std::shared_ptr<redis::Client> redis;
  std::shared_ptr<cache::Caches> caches;  // null: no user cache to drop
  std::shared_ptr<const user::UserStore> users;
  std::shared_ptr<const schema::TableSchemaStore> tables;
  std::shared_ptr<const tabledata::PermissionService> permissions;
  std::shared_ptr<const EntryLogin> login;        // the token of the project's token life; null: a clear error
  std::shared_ptr<const LoginDashboardReader> dashboards;
  ShareUserCreate create_user;                     // empty: the dashboard share of a new user fails clearly
  std::shared_ptr<const oplog::Log> log;           // null: no share entry
  std::shared_ptr<mq::MQ> mq;                      // null: the entry is stored, not announced
  std::string root_user;
  // The caller's rights (administrator or not), kept in the caches; null: a view over `db` and `caches`.
  std::shared_ptr<const user::CallerView> callers;
  std::shared_ptr<Clock> clock;  // required: the share users' validity
};

class ShareService {
 public:
  explicit ShareService(ShareDeps deps);

  // {"token", "expires"} and, with a new share user, the token's keys. `caller` shares; a caller who is neither the
  // root user nor an administrator may only hand on roles he holds himself.
  Result<Json> ShareByID(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                         const std::string& id, const std::string& caller, Json body) const;
  Result<Json> ShareDashboardByID(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                                  const std::string& dashboard_id, const std::string& caller, Json body) const;

 private:
  // Removes a share user created for a share that was then refused (row and links), and gives the refusal back.
  Error RemoveShareUser(const Ctx& ctx, std::string_view project, const std::string& user_id, Error refusal) const;
  // The token of the new share user and its login permission context, built as for any user who logs in with the
  // shared roles and departments, so that he reads what they grant.
  Result<Json> LogIn(const Ctx& ctx, std::string_view project, const std::string& user_id, const std::string& name,
                     bool token_error_wrapped) const;
  void WriteShareLog(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                     const std::string& user_id, const Json& dashboard) const;

  ShareDeps d_;
};

}  // namespace core::auth
