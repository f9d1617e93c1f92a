// Writes whose values depend on what is stored run in one transaction that first takes the lock they need: a
// read-modify-write of records (increments, list changes, time shifts) locks the records it reads; a creation that
// numbers its record or holds a unique property locks the table's definition row, so that the count, the newest
// record and the uniqueness it checks stay as read until its own row is in.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entity/table.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/query_option.h"
#include "tabledata/table_data_store.h"

namespace core::sql {
class SimpleClient;
}

namespace core::tabledata {

// The records `query` selects, read inside `tx` as documents of the table's row type (nothing expanded); with
// `lock`, they stay locked against other writers until `tx` ends.
Result<std::vector<Json>> ReadInTransaction(const Ctx& ctx, sql::SimpleClient& tx, const TableDataStore& records,
                                            std::string_view project, const std::string& table,
                                            const entity::TableSchema& def, sql::QueryOption query, bool lock);

// Serialises the writers of the table of definition `table` (and of its archive twin) that depend on its other
// records, until `tx` ends: the definition's row is locked.
Status LockTableWriters(const Ctx& ctx, sql::SimpleClient& tx, std::string_view project, const std::string& table);

// The guard of a write of record `record_id` on a table with a unique property: the table's writers locked, the
// document's unique values checked again inside the writing transaction. A refusal is kept in `refused`, to be
// answered as it is rather than as the transaction's failure; with `index`, it names the record by it (and its
// data the property's key) as a refusal within a batch does. Null when the table has no unique property.
std::optional<TableDataStore::WriteGuard> UniqueValuesGuard(const Ctx& ctx, const TableDataStore& records,
                                                            const std::string& project, const entity::TableSchema& def,
                                                            const Json& doc, const Json& record_id,
                                                            std::optional<Error>& refused,
                                                            std::optional<size_t> index = std::nullopt);

}  // namespace core::tabledata
