// The caller of a request as the rights checks see him, in one project: whether his user row is there, whether he
// is a share-link user or an application, the roles he holds, and whether he is the root user or an administrator.
// The route guard decides every route's right with it, and the item-level checks (record grants, visibility, secret
// redaction) ask it the same questions, so no check reads the caller's row or runs the administrator check itself.
//
// Everything is read through the caches the services already keep and drop on their writes: the user row through
// the user cache (in process, then Redis, then the store), the administrator and role-holding answers through
// cache::AdminChecks, which every write of a user, a role or a role link forgets for its project. So a route that
// does not itself need the database keeps working while the database is away, for callers the caches know; when the
// store fails and a kept answer has expired, the answer is taken from the cached user row (the last state this process
// saw) rather than refused.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::sql {
class Client;
}
namespace core::redis {
class Client;
}
namespace core::cache {
class Caches;
class DataAquisitionClient;
}

namespace core::user {

// What is known of one caller in one project.
struct CallerFacts {
  bool exists = false;             // the project holds his user row (the configured root user always does)
  bool root = false;               // the configured root user
  bool share = false;              // a share-link user (type "share" or the share flag)
  bool app = false;                // an application (type "app")
  std::vector<std::string> roles;  // the ids of the roles his row lists
};

class CallerView {
 public:
  // `redis` and `data` null: the user row is read from the store (with `caches` null too: nothing is kept).
  CallerView(std::shared_ptr<sql::Client> db, std::shared_ptr<cache::Caches> caches,
             std::shared_ptr<redis::Client> redis, std::shared_ptr<cache::DataAquisitionClient> data,
             std::string root_user);

  // The facts of `user_id` in `project`. An empty id, an id without a row, and a project without a user table are a
  // caller that does not exist (no error); a store failure is the store's error.
  Result<CallerFacts> Facts(const Ctx& ctx, std::string_view project, const std::string& user_id) const;

  Result<bool> Exists(const Ctx& ctx, std::string_view project, const std::string& user_id) const;
  Result<bool> IsShare(const Ctx& ctx, std::string_view project, const std::string& user_id) const;
  Result<std::vector<std::string>> Roles(const Ctx& ctx, std::string_view project, const std::string& user_id) const;

  // The root user, a user whose administrator flag is set, or a holder of the administrators' role
  // (entity::kSuperAdminRoleName). A caller without a row is none of them.
  Result<bool> RootOrAdmin(const Ctx& ctx, std::string_view project, const std::string& user_id) const;

  // Whether the caller holds at least one role by the role links (the members' rule); root and administrators are
  // asked separately (RootOrAdmin).
  Result<bool> HoldsRole(const Ctx& ctx, std::string_view project, const std::string& user_id) const;

  const std::string& RootUser() const { return root_user_; }

 private:
  struct Row;
  Result<Row> Read(const Ctx& ctx, std::string_view project, const std::string& user_id) const;

  std::shared_ptr<sql::Client> db_;
  std::shared_ptr<cache::Caches> caches_;
  std::shared_ptr<redis::Client> redis_;
  std::shared_ptr<cache::DataAquisitionClient> data_;
  std::string root_user_;
};

}  // namespace core::user
