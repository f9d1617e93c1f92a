// Reads of the saved queries (table "data_record") with their creators attached, the name check, and the writes
// that the service decides on.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "entity/data_record.h"
#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/query_option.h"

namespace core::user {
class CallerView;
}
namespace core::sql {
class Client;
}

namespace core::record {

class DataRecordStore {
 public:
  // `callers`: the caller view the administrator question is asked of (null: one over `db`).
  explicit DataRecordStore(std::shared_ptr<sql::Client> db, std::shared_ptr<const user::CallerView> callers = nullptr);

  // Whether the user is an administrator (its flag, or a role named "超级管理员").
  Result<bool> IsAdmin(const Ctx& ctx, std::string_view project, const std::string& user_id) const;

  // A name that is empty after trimming: 120010002 (field "name"). A name another saved query (not `id`) already
  // has, within `type` when one is given and among all saved queries otherwise: 120010003 (field "name").
  Status CheckName(const Ctx& ctx, std::string_view project, const std::string& id, const std::string& name,
                   const std::string& type) const;

  struct Page {
    int64_t count = 0;
    std::vector<entity::DataRecord> rows;
  };
  // The rows of the option. Only "id" and "name" are read besides what the projection names; a projection key
  // "creator" or "creator.<member>" attaches each row's creator with its id, name and the members asked for.
  Result<Page> Query(const Ctx& ctx, std::string_view project, const sql::QueryOption& option) const;
  // The row with its creator attached; an id that no row has gives the empty row.
  Result<entity::DataRecord> Get(const Ctx& ctx, std::string_view project, const std::string& id) const;

  Status Insert(const Ctx& ctx, std::string_view project, const entity::DataRecord& row) const;
  // Writes the columns the row sets (non-empty values), by id.
  Status Update(const Ctx& ctx, std::string_view project, const entity::DataRecord& row) const;
  // Writes every column by id; inserts the row when no row has the id.
  Status Replace(const Ctx& ctx, std::string_view project, const entity::DataRecord& row) const;
  Status Delete(const Ctx& ctx, std::string_view project, const std::string& id) const;

 private:
  // Reads the users of `ids` with the projection (null: every column), without their passwords.
  Result<std::vector<entity::User>> Users(const Ctx& ctx, std::string_view project, const std::vector<std::string>& ids,
                                          const Json& projection) const;

  // The SQL store; a module built without one answers every request with an error instead of failing the process.
  Result<sql::Client*> Db() const;

  std::shared_ptr<sql::Client> db_;
  std::shared_ptr<const user::CallerView> callers_;
};

}  // namespace core::record
