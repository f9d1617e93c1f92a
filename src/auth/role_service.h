// The rules of the roles: the super-administrator role can be neither changed nor deleted, names stay unique, a
// changed role leaves the role cache, and every change writes one operation-log entry (unless the request type is
// "service") that is announced on the broker under "logHandle". Reads are scoped: a caller that is neither the root
// user nor an administrator sees only the roles it is a member of.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entity/role.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/query_option.h"

namespace core::user {
class CallerView;
}
namespace core::sql {
class Client;
}
namespace core::user {
class UserStore;
}
namespace core::oplog {
class Log;
}
namespace core::mq {
class MQ;
}
namespace core::cache {
class Caches;
}
namespace core::redis {
class Client;
}

namespace core::auth {

class RoleStore;

struct RoleServiceDeps {
  std::shared_ptr<const RoleStore> store;
  std::shared_ptr<sql::Client> db;  // the administrator test
  std::shared_ptr<const user::UserStore> users;
  std::shared_ptr<const oplog::Log> log;
  std::shared_ptr<mq::MQ> mq;             // null: entries are stored, not announced
  std::shared_ptr<cache::Caches> caches;  // null (with `redis`): no cache to drop
  std::shared_ptr<redis::Client> redis;
  std::string root_user;  // the configuration value Root.UserName
  // The caller's rights (administrator or not), kept in the caches; null: a view over `db` and `caches`.
  std::shared_ptr<const user::CallerView> callers;
};

// The input of a role write: the form and whether it carried a member list (even an empty one: the members become
// exactly the listed users; without one they stay as they are).
struct RoleDoc {
  entity::RoleSchema form;
  bool users_given = false;
};

class RoleService {
 public:
  explicit RoleService(RoleServiceDeps deps);

  // The document's id is filled in place when it had none; `disabled` defaults to false.
  Status Create(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                const std::string& request_type, const std::string& caller, RoleDoc& doc) const;
  Status Update(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                const std::string& request_type, const std::string& id, const std::string& caller, RoleDoc& doc) const;
  Status Replace(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                 const std::string& request_type, const std::string& id, const std::string& caller, RoleDoc& doc) const;
  Status Delete(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                const std::string& request_type, const std::string& id, const std::string& caller) const;

  struct List {
    int64_t count = 0;
    std::vector<entity::RoleSchema> items;
  };
  // The option is the caller's own copy: its filter and projection are rewritten.
  Result<List> Query(const Ctx& ctx, std::string_view project, const std::string& caller,
                     sql::QueryOption option) const;
  // {} for a role the caller may not see or that does not exist.
  Result<entity::RoleSchema> Get(const Ctx& ctx, std::string_view project, const std::string& caller,
                                 const std::string& id) const;
  // {"data": true|false}.
  Result<Json> AdminRoleCheck(const Ctx& ctx, std::string_view project, const std::string& caller) const;

  // Who may claim the request type "service" (user/request_type.h).
  const user::CallerView* Callers() const { return d_.callers.get(); }
  const std::string& RootUser() const { return d_.root_user; }

 private:
  // Linking members to a role, or naming a role as the administrators' one, is a grant (user::CheckGrant).
  // `fresh`: a new role, whose every listed member is a new link.
  Status CheckRoleGrant(const Ctx& ctx, std::string_view project, const std::string& caller,
                        const std::string& role_id, const RoleDoc& doc, bool fresh) const;
  // The stored role for a change: ErrNotFound without one, 120230001/120230002 for the super-administrator role.
  Result<entity::Role> Changeable(const Ctx& ctx, std::string_view project, const std::string& id,
                                  int64_t protected_code) const;
  Status RewriteQuery(const Ctx& ctx, std::string_view project, sql::QueryOption& q) const;
  // Whether the caller is narrowed to its own roles, and those roles.
  Result<std::optional<std::vector<std::string>>> OwnRoles(const Ctx& ctx, std::string_view project,
                                                           const std::string& caller) const;
  // The role read back for the log and the second drop of the cache.
  Status LogChange(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                   const std::string& request_type, const std::string& caller, const std::string& id,
                   const RoleDoc& doc) const;
  // Stores the entry and announces it; never fails the write that called it.
  void WriteRoleLog(const Ctx& ctx, std::string_view project, const std::string& remote_addr, const std::string& caller,
                    const std::string& type, const std::string& role_id, const Json& content, const Json* second) const;
  void DropCache(const Ctx& ctx, std::string_view project, const std::string& id) const;

  RoleServiceDeps d_;
};

}  // namespace core::auth
