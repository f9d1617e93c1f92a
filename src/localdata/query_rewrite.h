// The filter rewriting of the resource queries: department and role conditions on users become conditions on user
// ids (the user table holds neither), the creator's id of table definitions becomes the creator column, and a
// "createTime" map of time texts becomes a map of times.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "frame/base/error.h"
#include "sql/query_option.h"
#include "tabledata/types.h"

namespace core::localdata {

// The users linked to departments (of one department table, or of any when `table_id` is empty) and to roles,
// distinct, in the order of the link rows.
struct UserLinks {
  std::function<Result<std::vector<std::string>>(const std::string& table_id, const std::vector<std::string>& ids)>
      dept_users;
  std::function<Result<std::vector<std::string>>(const std::vector<std::string>& ids)> role_users;
};

// Rewrites the option of a user query in place. `dept_tables`: the ids of the project's department tables. A
// failed link read is 400 / 120060004, a time text that does not parse 400 / 120050006.
Status RewriteUserQuery(sql::QueryOption& q, const std::vector<std::string>& dept_tables, const UserLinks& links);

// Rewrites the option of a table-definition query in place ("creatorId" to "creator", the creator's id and name
// projected, "createTime" texts to times).
Status RewriteTableQuery(sql::QueryOption& q);

// The "createTime" map at the top of the filter: each text value parsed in the local zone by its shape and replaced
// by the time. Other values, and a "createTime" that is not a map, stay.
Status ConvertCreateTime(Json& filter);

// Brings the option of a record query into the record store's form, in place. With a filter: the projection gains
// every relation (with its shown fields) and user key the filter names; "<relation>Id" keys move onto the relation,
// "creatorId"/"modifyUserId" onto "creator"/"modifyUser"; time texts of the creation and change times and of the
// table's time columns become times. Without one, the projection's relations gain their shown fields. A creation or
// change time that does not parse fails with 400 / 120050006; a column time that does not parse stays text.
Status RewriteRecordQuery(sql::QueryOption& q, const tabledata::RelateMapping& relations,
                          const std::map<std::string, std::vector<std::string>>& shown,
                          const tabledata::ColumnMap& columns);

}  // namespace core::localdata
