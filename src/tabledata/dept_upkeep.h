// The department grants that every record write keeps on both sides. A record names its departments in its
// department fields, and each department lists the single records it may see in its "tableDataSetting"; a
// department's grants ("tableSetting": whole tables, "tableDataSetting": single records) are mirrored in the
// department field of every granted record, and its "users" in the rows of "user_dept". Creation, update,
// replacement and deletion all run through this one component. Each department field, each granted table and
// the user links are written in a transaction of their own, after the record's: a failure part-way keeps what
// was written before it.
#pragma once

#include <memory>
#include <string>

#include "entity/table.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::schema {
class TableSchemaStore;
}
namespace core::sql {
class Client;
}
namespace core::user {
class UserStore;
}

namespace core::tabledata {

class TableDataStore;
class PermissionService;

// Adds {"id": record id, "name": name} to the record grant of the table in a department's decoded
// "tableDataSetting" list, appending the table's grant {"table": {"id", "title"}, "selectRecord": [...]} when the
// list has none. Answers whether the list changed: a grant that already names the record, or whose "selectRecord"
// is no list, stays as it is (and so does anything that is no list).
bool AddRecordGrant(Json& entries, const std::string& table_id, const std::string& table_title,
                    const std::string& record_id, const Json& name);

class DeptUpkeep {
 public:
  // `permissions` and `users` rebuild the caller's login context after a department's grants changed; either
  // null leaves it as it is.
  DeptUpkeep(std::shared_ptr<sql::Client> db, std::shared_ptr<const schema::TableSchemaStore> tables,
             std::shared_ptr<const TableDataStore> records, std::shared_ptr<const PermissionService> permissions,
             std::shared_ptr<const user::UserStore> users);

  enum class Op { kCreate, kChange, kDelete };
  struct Change {
    Op op = Op::kCreate;
    std::string project;
    std::string user_id;  // the caller
    const entity::TableSchema* def = nullptr;
    Json record_id;
    // The request's values as sent (create and change); null on delete.
    const Json* request = nullptr;
    // The record as stored before the write (change and delete); null on create.
    const Json* stored = nullptr;
    // The "name" a record grant shows for the record.
    Json name;
  };

  // A record of an ordinary table updates the record grants of its departments; a record of a department-type
  // table (`is_dept_table`) updates its user links and the department fields of the records it grants.
  Status Run(const Ctx& ctx, const Change& c, bool is_dept_table) const;

 private:
  Status RecordSide(const Ctx& ctx, const Change& c) const;
  Status DepartmentSide(const Ctx& ctx, const Change& c) const;

  std::shared_ptr<sql::Client> db_;
  std::shared_ptr<const schema::TableSchemaStore> tables_;
  std::shared_ptr<const TableDataStore> records_;
  std::shared_ptr<const PermissionService> permissions_;
  std::shared_ptr<const user::UserStore> users_;
};

}  // namespace core::tabledata
