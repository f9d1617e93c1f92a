// What the record reads of the data client know of a user table, and the labels they put on every record: its
// display label, its table, its parent references, its department keys and the people behind its warnings. The
// entity caches and the flow helpers read these keys the way the platform's remote data service answers them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "entity/table.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "tabledata/query_digest.h"
#include "tabledata/types.h"

namespace core::tabledata {
class PeopleSource;
}

namespace core::localdata {

// Read once per call; a table without a definition row gives an empty shape.
struct RecordShape {
  entity::TableSchema def;
  // The relation map, the fields shown with each relation, the warning fields and the label key.
  tabledata::QueryDigest digest;
  tabledata::ColumnMap columns;
  std::map<std::string, std::string> parents;            // field -> parent table
  std::map<std::string, std::string> dept_fields;        // field -> department-type table
  std::map<std::string, std::string> dept_table_fields;  // department-type table -> field
  // A department-type table has the id "department": the "department" list of a warning then names records of
  // that table, not departments, and is left as it is.
  bool has_department_table = false;
};

// The people inside one warning value: "confirmUser" and "handleUser" become user records and "department" a list
// of department records. A person that cannot be read is logged and becomes null; without a source the ids stay.
void ResolveWarningPeople(const Ctx& ctx, std::string_view project, const tabledata::PeopleSource* people,
                          bool has_department_table, Json& warning);

// One record read by id, decorated in one pass over its keys: a zero-time key leaves the record but still labels
// it. `_table` is the definition's id.
void DecorateRecord(const Ctx& ctx, std::string_view project, const RecordShape& shape,
                    const tabledata::PeopleSource* people, Json& record);

// One record of a list: the edit and delete flags, then a first pass (warnings, zero times, parents) and a second
// pass over what remains (JSON columns, the label, departments). A label key stays in the record only when the
// caller's projection names it (or it is "id").
void DecorateListRecord(const Ctx& ctx, std::string_view project, const RecordShape& shape,
                        const tabledata::PeopleSource* people, const std::string& table_id,
                        const Json& requested_project, Json& record);

}  // namespace core::localdata
