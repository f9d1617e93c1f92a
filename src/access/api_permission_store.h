// Reads and writes of the records of refused API calls (table "api_permission"), with the calling users attached
// from the "user" table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "entity/access.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/query_option.h"

namespace core::sql {
class Client;
}
namespace core::user {
class UserStore;
}

namespace core::access {

class APIPermissionStore {
 public:
  // `users` reads the user of a single record; without it that user is attached empty.
  APIPermissionStore(std::shared_ptr<sql::Client> db, std::shared_ptr<const user::UserStore> users);

  struct Page {
    int64_t count = 0;
    std::vector<entity::APIPermission> rows;
  };
  // The rows of the option, "id" always projected. A projection key "user" or "user.<field>" attaches the users of
  // the whole page, read at once with their "id", "name" and the named fields.
  Result<Page> Query(const Ctx& ctx, std::string_view project, const sql::QueryOption& option) const;
  // The row with its user (roles and departments included); a user that cannot be read is attached empty.
  Result<entity::APIPermission> Get(const Ctx& ctx, std::string_view project, const std::string& id) const;

  Status Insert(const Ctx& ctx, std::string_view project, const entity::APIPermission& row) const;
  Status Update(const Ctx& ctx, std::string_view project, const entity::APIPermission& row) const;
  Status Replace(const Ctx& ctx, std::string_view project, const entity::APIPermission& row) const;
  Status Delete(const Ctx& ctx, std::string_view project, const std::string& id) const;

 private:
  Result<sql::Client*> Db() const;
  std::shared_ptr<sql::Client> db_;
  std::shared_ptr<const user::UserStore> users_;
};

}  // namespace core::access
