// The raw record writes other platform services use for rows they keep themselves: the rows of a user table's own
// SQL table stored, changed or deleted as given, with none of the record writers' rules (no checks, links, focus
// or configuration rows, messages, change logs or flows). Table ids and document keys reach SQL only as quoted
// identifiers and are refused when they hold quote or control characters or are too long; values are always bound.
//
// Two rules hold all the same, because the raw writes reach every table of the project: the tables that decide who
// a caller is and what he may do (IdentityTable) are written only by the root user (so the platform's service
// token), never by an application; and a write of a table the caches mirror (users, their role and department
// links, roles, departments) drops what it changed, a deleted user ending as every deletion of a user ends
// (user::EndDeletedUser: his tokens refused at once).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/query_option.h"

namespace core::auth {
class Auther;
}
namespace core::cache {
class Caches;
}
namespace core::redis {
class Client;
}
namespace core::schema {
class TableSchemaStore;
}
namespace core::sql {
class Client;
}

namespace core::tabledata {

class TableDataStore;

// Users, their role and department links, roles, departments, applications, OAuth clients and the grants (API
// permissions, record grants), named without regard to case (SQLite and MySQL find the table so too).
bool IdentityTable(std::string_view table_id);

struct RawWriterDeps {
  std::shared_ptr<sql::Client> db;
  std::shared_ptr<const schema::TableSchemaStore> tables;
  std::shared_ptr<const TableDataStore> records;
  std::string root_user;  // Root.UserName: the one caller who writes the identity tables raw
  // Revokes the tokens of users deleted raw; null: none revoked.
  std::shared_ptr<const auth::Auther> auther;
  // The mirrored entries dropped after a write (with `redis`); null: nothing dropped.
  std::shared_ptr<cache::Caches> caches;
  std::shared_ptr<redis::Client> redis;
};

class TableDataRawWriter {
 public:
  explicit TableDataRawWriter(RawWriterDeps deps);

  // The rule every raw write asks first (each method below asks it itself): `caller` (the token's user) may write
  // `table_id`. The identity tables are the root user's alone (401 / 401 "无访问权限" to anybody else); any other
  // table is anyone's whom the method's own right lets call.
  Status AllowWrite(const std::string& caller, const std::string& table_id) const;

  // Each write below is refused unless AllowWrite lets `caller` write the table.

  // Inserts the document (the table, or a missing column, made from it); a numeric id is stored truncated in
  // decimal, a missing or null one gets a new object id. {"InsertedID": id}.
  Result<Json> CreateByDB(const Ctx& ctx, std::string_view project, const std::string& caller,
                          const std::string& table_id, Json& doc) const;
  // Every document in one transaction: one failing insert leaves none stored. {"InsertedIDs": [...]}.
  Result<Json> SaveManyByDB(const Ctx& ctx, std::string_view project, const std::string& caller,
                            const std::string& table_id, std::vector<Json>& docs) const;
  // Every key of the document on the row; no row is no failure.
  Status UpdateByDB(const Ctx& ctx, std::string_view project, const std::string& caller, const std::string& table_id,
                    const std::string& id, const Json& doc) const;
  Status ReplaceByDB(const Ctx& ctx, std::string_view project, const std::string& caller, const std::string& table_id,
                     const std::string& id, const Json& doc) const;
  Status DeleteByDB(const Ctx& ctx, std::string_view project, const std::string& caller, const std::string& table_id,
                    const std::string& id) const;
  // Each document with a text "id" written on that row, all in one transaction; answers the number of documents.
  Result<int64_t> UpdateManyByDB(const Ctx& ctx, std::string_view project, const std::string& caller,
                                 const std::string& table_id, const std::vector<Json>& docs) const;
  // Deletes the rows the filter selects and answers how many were read before; an empty filter is refused.
  Result<int64_t> DeleteManyByDB(const Ctx& ctx, std::string_view project, const std::string& caller,
                                 const std::string& table_id, const sql::QueryOption& query) const;

 private:
  // The rows a write of a mirrored link table is about to change or delete ("id" and "userId"), read before it;
  // empty for every other table. Selected by ids, or by the filter when `ids` is null.
  std::vector<Json> LinksBefore(const Ctx& ctx, std::string_view project, const std::string& table_id,
                                const std::vector<std::string>* ids, const sql::QueryOption* query) const;
  // Drops the mirrored entries of the rows written (`rows`: the documents sent and the rows read before, each with
  // its "id" and, for the links, "userId"); `deleted`: the rows are gone.
  void Dropped(const Ctx& ctx, std::string_view project, const std::string& table_id, const std::vector<Json>& rows,
               bool deleted) const;

  std::shared_ptr<sql::Client> db_;
  std::shared_ptr<const schema::TableSchemaStore> tables_;
  std::shared_ptr<const TableDataStore> records_;
  std::string root_user_;
  std::shared_ptr<const auth::Auther> auther_;
  std::shared_ptr<cache::Caches> caches_;
  std::shared_ptr<redis::Client> redis_;
};

}  // namespace core::tabledata
