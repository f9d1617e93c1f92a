// The raw record writes other platform services use for rows they keep themselves: the rows of a user table's own
// SQL table stored, changed or deleted as given, with none of the record writers' rules (no checks, links, focus
// or configuration rows, cache drops, messages, change logs or flows). Table ids and document keys reach SQL only
// as quoted identifiers and are refused when they hold quote or control characters or are too long; values are
// always bound.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/query_option.h"

namespace core::schema {
class TableSchemaStore;
}
namespace core::sql {
class Client;
}

namespace core::tabledata {

class TableDataStore;

class TableDataRawWriter {
 public:
  TableDataRawWriter(std::shared_ptr<sql::Client> db, std::shared_ptr<const schema::TableSchemaStore> tables,
                     std::shared_ptr<const TableDataStore> records);

  // Inserts the document (the table, or a missing column, made from it); a numeric id is stored truncated in
  // decimal, a missing or null one gets a new object id. {"InsertedID": id}.
  Result<Json> CreateByDB(const Ctx& ctx, std::string_view project, const std::string& table_id, Json& doc) const;
  // Every document in one transaction: one failing insert leaves none stored. {"InsertedIDs": [...]}.
  Result<Json> SaveManyByDB(const Ctx& ctx, std::string_view project, const std::string& table_id,
                            std::vector<Json>& docs) const;
  // Every key of the document on the row; no row is no failure.
  Status UpdateByDB(const Ctx& ctx, std::string_view project, const std::string& table_id, const std::string& id,
                    const Json& doc) const;
  Status ReplaceByDB(const Ctx& ctx, std::string_view project, const std::string& table_id, const std::string& id,
                     const Json& doc) const;
  Status DeleteByDB(const Ctx& ctx, std::string_view project, const std::string& table_id, const std::string& id) const;
  // Each document with a text "id" written on that row, all in one transaction; answers the number of documents.
  Result<int64_t> UpdateManyByDB(const Ctx& ctx, std::string_view project, const std::string& table_id,
                                 const std::vector<Json>& docs) const;
  // Deletes the rows the filter selects and answers how many were read before; an empty filter is refused.
  Result<int64_t> DeleteManyByDB(const Ctx& ctx, std::string_view project, const std::string& table_id,
                                 const sql::QueryOption& query) const;

 private:
  std::shared_ptr<sql::Client> db_;
  std::shared_ptr<const schema::TableSchemaStore> tables_;
  std::shared_ptr<const TableDataStore> records_;
};

}  // namespace core::tabledata
