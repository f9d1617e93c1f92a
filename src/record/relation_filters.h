// The relation keys of the record query: users, departments, department-type records and parent records that
// select assets. A configuration record names its asset only by "tableInfo" and "tableData", so each such key is
// looked up (whose settings or links name which assets) and replaced by conditions on those two columns.
//
// Four places are rewritten: the top level of the filter, the items of its "$and", the members of an "$or" list
// held by such an item, and the alternatives of the top-level "$or". At the top level and in "$and" items each
// lookup's conditions must hold beside the rest of the filter; in a member or an alternative they must hold inside
// that one alternative. "$nin" and "$ne" exclude the assets the lookup names; every other operator selects them.
#pragma once

#include <memory>
#include <string>

#include "frame/base/codes.h"
#include "record/record_query.h"

namespace core::tabledata {
class PermissionService;
class TableDataStore;
}  // namespace core::tabledata

namespace core::record {

class LookupRelationFilters final : public RelationFilters {
 public:
  // `scopes`: the users' and departments' record settings; `links`: the parent links of the records.
  LookupRelationFilters(std::shared_ptr<const tabledata::PermissionService> scopes,
                        std::shared_ptr<const tabledata::TableDataStore> links);

  Status MarkKey(QueryState& state, const std::string& key) const override;
  Result<bool> Rewrite(QueryState& state) const override;

 private:
  struct Relation;
  struct Place;
  Result<bool> RewriteKey(QueryState& state, Place& place, const std::string& key) const;
  Result<bool> RewriteAnd(QueryState& state) const;
  Result<bool> RewriteOrList(QueryState& state, Json& list, bool top_level) const;
  Result<bool> Block(QueryState& state, const Relation& relation, Place& place, const std::string& key) const;
  Result<bool> Lookup(QueryState& state, const Relation& relation, const std::string& parent_table, const Json& ids,
                      bool exclude, Place& place) const;

  std::shared_ptr<const tabledata::PermissionService> scopes_;
  std::shared_ptr<const tabledata::TableDataStore> links_;
};

}  // namespace core::record
