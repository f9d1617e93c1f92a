// What a record query needs to know of a table definition, read once per query: the relation fields and their
// targets, the fields shown with each relation, the warning and list fields, the field that labels a record, and
// the column descriptors; and the two passes that bring a loose query option into the record store's form.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "entity/table.h"
#include "frame/base/codes.h"
#include "sql/query_option.h"
#include "tabledata/types.h"

namespace core::schema {
class TableSchemaStore;
}

namespace core::tabledata {

struct QueryDigest {
  RelateMapping relate_mapping;
  std::map<std::string, std::vector<std::string>> show_fields;  // relation field -> keys shown, each once
  std::set<std::string> warning_fields;
  std::set<std::string> list_fields;
  std::set<std::string> display_fields;  // at most one
};

// Digests the definition; operator documents of the filter under date, time and datetime properties get their
// text operands as time values (operands that do not parse stay text).
QueryDigest DigestDefinition(const entity::TableSchema& def, Json& filter);

// The column descriptors of a definition's schema properties, by the property's "key" (else its member name).
ColumnMap ColumnMapOf(const entity::TableSchema& def);
// The column descriptors of a stored definition; empty when there is none. Store and conversion errors unchanged.
Result<ColumnMap> GetTableSchemaColsNameMap(const Ctx& ctx, const schema::TableSchemaStore& tables,
                                            std::string_view project, const std::string& table_id);

// Completes the projection with every relation the projection and the filter touch, moves loose relation,
// creator and modifier keys ("deptId", "creatorId") onto their fields and types time operands. Fails only on a
// creation or modification time operand that does not parse (400 / 120050006).
Status NormalizeQuery(sql::QueryOption& q, const QueryDigest& digest, const ColumnMap& cols);
// The reduced form for an edit filter: the keys it adds go into `edit_project`.
Status NormalizeEditFilter(Json& filter, Json& edit_project, const QueryDigest& digest);

}  // namespace core::tabledata
