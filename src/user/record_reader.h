// The records of user tables as the user store needs them: the department records a user is linked to. The record
// reads belong to the table-data subsystem; the user store takes them through this seam so that it never depends on
// that subsystem's store, and tests hand in a fixed answer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "entity/table.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/query_option.h"

namespace core::user {

class RecordReader {
 public:
  virtual ~RecordReader() = default;
  // The records of `table_id` that the option selects, as documents. `relations` maps a record field to the SQL
  // table of the related rows ({"users": "user"}); a projected field named there is expanded from that table.
  virtual Result<std::vector<Json>> Query(const Ctx& ctx, std::string_view project, const std::string& table_id,
                                          const Json& relations, const entity::TableSchema& def,
                                          const sql::QueryOption& option) const = 0;
};

}  // namespace core::user
