// Walks that collect a department, a catalog or a self-related record together with everything below it.
//
// Every walk is depth-first and in pre-order: an id is appended to the list before its own children are read, and
// an id already in the list is neither appended nor walked again. A cycle in the data therefore ends the walk, and
// the ids it started with are never repeated. A store error ends the whole walk; the ids appended so far stay in
// the list. A project database or table that does not exist reads as no rows, so the walk then adds nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::sql {
class Client;
class SimpleClient;
}  // namespace core::sql
namespace core::entity {
struct TableSchema;
}

namespace core::entity {

inline constexpr std::string_view kRelationParent = "parent";
inline constexpr std::string_view kTableDept = "dept";
inline constexpr std::string_view kTableCatalog = "catalog";

// Appends every descendant of `id` along `relation_key` to `list`. Walks "parent" in "dept" or "catalog"; any other
// pair of relation key and table does nothing and succeeds.
Status RecursionFindOps(const Ctx& ctx, std::vector<std::string>& list, const std::string& id, sql::Client& db,
                        std::string_view relation_key, std::string_view project, std::string_view table);

// The same over a user table (named by its table id) and one of its properties; only the ids are read, and rows
// with an empty id are skipped.
Status RecursionFindOpsDept(const Ctx& ctx, std::vector<std::string>& list, const std::string& id, sql::Client& db,
                            std::string_view property_key, std::string_view project, std::string_view table_id);

// The given ids (in their order, duplicates kept) followed by all their descendant departments. On the first error
// no list is returned.
Result<std::vector<std::string>> RecursionFindAssetByDept(const Ctx& ctx, std::string_view project, sql::Client& db,
                                                          const std::vector<std::string>& dept_ids);

// The catalog id followed by all its descendant catalogs.
Result<std::vector<std::string>> RecursionFindCatalogByID(const Ctx& ctx, std::string_view project, sql::Client& db,
                                                          const std::string& catalog_id);
// The same walk read through a transaction's own connection, so that a deletion that holds a connection never
// waits for another one to read its subtree. Nothing is repaired: a missing table fails the walk.
Result<std::vector<std::string>> RecursionFindCatalogByIDTx(const Ctx& ctx, std::string_view project,
                                                            sql::SimpleClient& tx, const std::string& catalog_id);

// The key of a table's self-relation property: among the schema's "properties", one whose "type" is "object" or
// "array" and whose "relateTo" text (or, when "relateTo" is not a text, whose "relate"."id" text) is the table's own
// id. Empty when none qualifies.
std::string SelfRelationKey(const entity::TableSchema& table);

// The given record ids followed by all records below them in the table's self-relation; without a self-relation
// property the given ids only (and no store query).
Result<std::vector<std::string>> RecursionFindAssetByDeptTable(const Ctx& ctx, std::string_view project,
                                                               sql::Client& db, const std::vector<std::string>& ids,
                                                               const entity::TableSchema& table);

// The store layer's variants: its walk covers departments only ("parent" in "dept"); the collector is the same.
namespace model {
Status RecursionFindOps(const Ctx& ctx, std::vector<std::string>& list, const std::string& id, sql::Client& db,
                        std::string_view relation_key, std::string_view project, std::string_view table);
Result<std::vector<std::string>> RecursionFindAssetByDept(const Ctx& ctx, std::string_view project, sql::Client& db,
                                                          const std::vector<std::string>& dept_ids);
}  // namespace model

}  // namespace core::entity
