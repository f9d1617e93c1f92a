// The rules of the built-in department tree: unique ids and names, member lists kept in step with "user_dept", no
// parent inside a department's own subtree, children moved on delete, and the department cache dropped around
// changes. Reads are scoped: a caller that is neither the root user nor an administrator sees the departments it
// is linked to and everything below them. The list understands the filter keys "usersId", "tableDataId" (with
// "tableId"), "parentId" and date texts under "createTime"/"modifyTime".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entity/dept.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/query_option.h"

namespace core::user {
class CallerView;
}
namespace core::sql {
class Client;
}
namespace core::entity {
struct TableSchema;
}
namespace core::cache {
class Caches;
}
namespace core::redis {
class Client;
}

namespace core::auth {

class DeptStore;

// The department ids held by records of a department-type table, through the table's built-in department property
// (the record store answers it; tests hand in fixed answers).
class DeptRecords {
 public:
  virtual ~DeptRecords() = default;
  virtual Result<std::vector<std::string>> QueryTableDataDept(const Ctx& ctx, std::string_view project, const Json& ids,
                                                              const entity::TableSchema& def) const = 0;
};

struct DeptServiceDeps {
  std::shared_ptr<const DeptStore> store;
  std::shared_ptr<sql::Client> db;             // the administrator test and the table definitions
  std::shared_ptr<const DeptRecords> records;  // null: a "tableDataId" condition with a table is refused
  std::shared_ptr<cache::Caches> caches;       // null (with `redis`): no cache to drop
  std::shared_ptr<redis::Client> redis;
  std::string root_user;
  // The caller's rights (administrator or not), kept in the caches; null: a view over `db` and `caches`.
  std::shared_ptr<const user::CallerView> callers;
};

// The input of a department write: the form and whether it named a member list (even an empty one).
struct DeptDoc {
  entity::DeptSchemaNoStruct form;
  bool users_given = false;
};

class DeptService {
 public:
  explicit DeptService(DeptServiceDeps deps);

  // The document's id is filled in place when it had none.
  Status Create(const Ctx& ctx, std::string_view project, DeptDoc& doc) const;
  Status Update(const Ctx& ctx, std::string_view project, const std::string& caller, const std::string& id,
                DeptDoc& doc) const;
  // `change`: a JSON object whose "id" is the new id.
  Status Change(const Ctx& ctx, std::string_view project, const std::string& old_id, const std::string& caller,
                const Json& change) const;
  Status Replace(const Ctx& ctx, std::string_view project, const std::string& caller, const std::string& id,
                 DeptDoc& doc) const;
  // The children move under `replacement` (top level when empty); a replacement inside the deleted subtree is
  // refused with 120060002.
  Status Delete(const Ctx& ctx, std::string_view project, const std::string& id, const std::string& replacement) const;

  // {} for a department outside the caller's scope or without a row (with an empty parent object then).
  Result<entity::DeptSchemaNoStruct> Get(const Ctx& ctx, std::string_view project, const std::string& caller,
                                         const std::string& id) const;
  struct List {
    int64_t count = 0;
    std::vector<entity::DeptSchemaNoStruct> items;
  };
  Result<List> Query(const Ctx& ctx, std::string_view project, const std::string& caller,
                     sql::QueryOption option) const;
  // {"data": the ids followed by every department below them}.
  Result<Json> RecursionFindDept(const Ctx& ctx, std::string_view project, const std::vector<std::string>& ids) const;

 private:
  // The caller's scope; none for the root user and administrators.
  Result<std::optional<std::vector<std::string>>> Scope(const Ctx& ctx, std::string_view project,
                                                        const std::string& caller) const;
  Status CheckParent(const Ctx& ctx, std::string_view project, const std::string& id, const Json& parent) const;
  Status RewriteQuery(const Ctx& ctx, std::string_view project, sql::QueryOption& q) const;
  // The department ids held by the records of a department-type table.
  Result<std::vector<std::string>> RecordDepartments(const Ctx& ctx, std::string_view project,
                                                     const std::string& table_id, const Json& ids) const;
  void DropCache(const Ctx& ctx, std::string_view project, const std::string& id) const;

  DeptServiceDeps d_;
};

}  // namespace core::auth
