/*
 * Collects the ids below a start id in a tree stored as rows that point to their parent, with one
 * store query for the start and one for each id it appends. The entry points choose the relation
 * key, the table and the row model and pass them to Walk, which gets the direct children of an id
 * from Children. The caller's list is both the result and the record of visited ids, so several
 * walks over one list build on each other. Functions that return a list work on their own copy and
 * drop it when a walk fails.
 */
#include "entity/tree_walk.h"

#include <type_traits>
#include <unordered_set>

#include "entity/catalog.h"
#include "entity/dept.h"
#include "entity/table.h"
#include "sql/client.h"

namespace core::entity {
namespace {

// The model is built once and lives until the program ends, so the pointer handed down through
// Walk to Children stays valid.
const sql::TableModel& DeptModel() {
  static const sql::TableModel m = entity::Dept::Model();
  return m;
}

const sql::TableModel& CatalogModel() {
  static const sql::TableModel m = entity::Catalog::Model();
  return m;
}

// The ids of the rows whose relation column equals `parent`, in the order the store answers them. Only the id is
// read: through the self-healing list read of the store (a missing table reads as no rows), or, inside a
// transaction, through the transaction's own connection.
template <class Db>
Result<std::vector<std::string>> Children(const Ctx& ctx, Db& db, std::string_view project, std::string_view table,
                                          std::string_view relation_key, const std::string& parent,
                                          const sql::TableModel* model) {
  // For the relation key "parent" and the parent "d1" the filter is {"parent": "d1"}, which
  // matches direct children and not deeper ones.
  sql::QueryOption q;
  q.filter = Json::object();
  q.filter[std::string(relation_key)] = parent;
  q.project = Json{{"id", 1}};
  std::vector<sql::Row> rows;
  Result<int64_t> r = 0;
  // Just the branch for the given Db is compiled, so a transaction client does not need a
  // FindFilter.
  if constexpr (std::is_same_v<Db, sql::Client>) {
    r = db.FindFilter(ctx, project, table, q, sql::Dest(rows, model));
  } else {
    r = db.FindMany(ctx, project, table, q, sql::Dest(rows, model));
  }
  if (!r) return Fail(r.error());
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) {
    // A row that is not an object or has no "id" gives an empty text instead of an error; the
    // skip_empty flag of Walk decides what becomes of it.
    auto it = row.is_object() ? row.find("id") : row.end();
    ids.push_back(it == row.end() ? std::string() : entity::ToString(*it));
  }
  return ids;
}

// The pre-order walk, kept on an explicit stack so that a deep tree cannot exhaust the thread's stack. Each frame
// holds the children of one visited id and the position of the next child to look at; a child is tested against
// the list only when its turn comes, after the subtrees of its elder siblings were walked.
template <class Db>
Status Walk(const Ctx& ctx, std::vector<std::string>& list, const std::string& start, Db& db,
            std::string_view relation_key, std::string_view project, std::string_view table,
            const sql::TableModel* model, bool skip_empty) {
  // The set mirrors the list for fast lookup. The start id is neither tested nor added here: it is
  // walked even when listed already, and if the caller did not list it, a cycle leading back to it
  // appends it.
  std::unordered_set<std::string> seen(list.begin(), list.end());
  struct Frame {
    std::vector<std::string> children;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  auto first = Children(ctx, db, project, table, relation_key, start, model);
  if (!first) return Fail(first.error());
  stack.push_back(Frame{std::move(*first)});
  // With a above b and c, and b above d, a walk from a that starts with the list [a] reads the
  // children of a, b, d and c in turn and leaves [a, b, d, c].
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next >= top.children.size()) {
      stack.pop_back();
      continue;
    }
    // The position moves on before the descent, so that the walk resumes with the next sibling
    // once the subtree of this id is finished and its frame is popped.
    std::string id = top.children[top.next++];
    if (skip_empty && id.empty()) continue;
    // The insert fails for an id from the initial list or one reached earlier by another path. Its
    // subtree is not entered from here, which is what makes a cyclic relation terminate.
    if (!seen.insert(id).second) continue;
    list.push_back(id);
    auto below = Children(ctx, db, project, table, relation_key, id, model);
    if (!below) return Fail(below.error());
    stack.push_back(Frame{std::move(*below)});  // `top` is not used past this point
  }
  return Ok();
}

Result<std::vector<std::string>> CollectDepts(const Ctx& ctx, std::string_view project, sql::Client& db,
                                              const std::vector<std::string>& dept_ids) {
  std::vector<std::string> list = dept_ids;
  // Iterates over the input and not over the list, which grows during the walk and may reallocate.
  // For the input [a, b], with b and c below a and d below b, the walk from a passes over b and
  // appends c; the walk from b then appends d, giving [a, b, c, d]. A given id therefore needs its
  // own walk even when it lies below another one.
  for (const auto& id : dept_ids) {
    if (auto st = Walk(ctx, list, id, db, kRelationParent, project, kTableDept, &DeptModel(), false); !st) {
      return Fail(st.error());
    }
  }
  return list;
}

}  // namespace

Status RecursionFindOps(const Ctx& ctx, std::vector<std::string>& list, const std::string& id, sql::Client& db,
                        std::string_view relation_key, std::string_view project, std::string_view table) {
  // An unsupported pair returns success with the list untouched, which a caller cannot tell from
  // an id without descendants.
  if (relation_key != kRelationParent) return Ok();
  if (table == kTableDept) return Walk(ctx, list, id, db, relation_key, project, table, &DeptModel(), false);
  if (table == kTableCatalog) return Walk(ctx, list, id, db, relation_key, project, table, &CatalogModel(), false);
  return Ok();
}

// Accepts any property key and table id without checking them. Passing over empty ids also
// prevents a query for rows whose relation is empty, which would pull unrelated records into the
// result.
Status RecursionFindOpsDept(const Ctx& ctx, std::vector<std::string>& list, const std::string& id, sql::Client& db,
                            std::string_view property_key, std::string_view project, std::string_view table_id) {
  // A user table has no fixed row type: its rows are read as plain maps.
  return Walk(ctx, list, id, db, property_key, project, table_id, nullptr, true);
}

Result<std::vector<std::string>> RecursionFindAssetByDept(const Ctx& ctx, std::string_view project, sql::Client& db,
                                                          const std::vector<std::string>& dept_ids) {
  return CollectDepts(ctx, project, db, dept_ids);
}

Result<std::vector<std::string>> RecursionFindCatalogByID(const Ctx& ctx, std::string_view project, sql::Client& db,
                                                          const std::string& catalog_id) {
  std::vector<std::string> list{catalog_id};
  if (auto st = Walk(ctx, list, catalog_id, db, kRelationParent, project, kTableCatalog, &CatalogModel(), false);
      !st) {
    return Fail(st.error());
  }
  return list;
}

Result<std::vector<std::string>> RecursionFindCatalogByIDTx(const Ctx& ctx, std::string_view project,
                                                            sql::SimpleClient& tx, const std::string& catalog_id) {
  // The start id goes in before the walk, so it comes first and a cycle cannot add it again.
  std::vector<std::string> list{catalog_id};
  if (auto st = Walk(ctx, list, catalog_id, tx, kRelationParent, project, kTableCatalog, &CatalogModel(), false);
      !st) {
    return Fail(st.error());
  }
  return list;
}

// Returns the first match in the iteration order of "properties". For the table id "t1", a
// property "up" with type "object" and relateTo "t1" gives "up".
std::string SelfRelationKey(const entity::TableSchema& table) {
  if (!table.schema.is_object()) return {};
  auto props = table.schema.find("properties");
  if (props == table.schema.end() || !props->is_object()) return {};
  for (const auto& [key, prop] : props->items()) {
    if (!prop.is_object()) continue;
    auto type = prop.find("type");
    if (type == prop.end() || !type->is_string()) continue;
    if (*type != "object" && *type != "array") continue;
    auto relate_to = prop.find("relateTo");
    // A textual relateTo settles the matter alone: if it names another table, the property is
    // passed over without a look at "relate", even when the id there would match.
    if (relate_to != prop.end() && relate_to->is_string()) {
      if (relate_to->get<std::string>() == table.id) return key;
      continue;
    }
    auto relate = prop.find("relate");
    if (relate == prop.end() || !relate->is_object()) continue;
    auto rid = relate->find("id");
    if (rid != relate->end() && rid->is_string() && rid->get<std::string>() == table.id) return key;
  }
  return {};
}

Result<std::vector<std::string>> RecursionFindAssetByDeptTable(const Ctx& ctx, std::string_view project,
                                                               sql::Client& db, const std::vector<std::string>& ids,
                                                               const entity::TableSchema& table) {
  std::vector<std::string> list = ids;
  std::string key = SelfRelationKey(table);
  if (key.empty()) return list;
  // All walks share one list, so a record below two of the given ids appears once.
  for (const auto& id : ids) {
    if (auto st = RecursionFindOpsDept(ctx, list, id, db, key, project, table.id); !st) return Fail(st.error());
  }
  return list;
}

namespace model {

// Has the same name and parameters as the function in the enclosing namespace, so the
// qualification at the call decides which one runs; for "parent" in "catalog" this one succeeds
// without a query.
Status RecursionFindOps(const Ctx& ctx, std::vector<std::string>& list, const std::string& id, sql::Client& db,
                        std::string_view relation_key, std::string_view project, std::string_view table) {
  if (relation_key != kRelationParent || table != kTableDept) return Ok();
  return Walk(ctx, list, id, db, relation_key, project, table, &DeptModel(), false);
}

Result<std::vector<std::string>> RecursionFindAssetByDept(const Ctx& ctx, std::string_view project, sql::Client& db,
                                                          const std::vector<std::string>& dept_ids) {
  return CollectDepts(ctx, project, db, dept_ids);
}

}  // namespace model

}  // namespace core::entity
