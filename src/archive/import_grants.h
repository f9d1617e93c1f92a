// The department grants of the records a spreadsheet import created. A department (a record of a table whose
// functions hold "dataAuth") lists the single records it may see in its "tableDataSetting", one grant per table:
// {"table": {"id", "title"}, "selectRecord": [{"id", "name"}, ...]}. Every created record that names departments in
// a department field of its table is added to the grant of its table in each of them, one transaction per record
// and field. The departments are read once per import; the grants of one import accumulate on what was read, so
// that several records naming one department all end up in its grant.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entity/table.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::sql {
class Client;
}
namespace core::schema {
class TableSchemaStore;
}
namespace core::tabledata {
class TableDataStore;
}

namespace core::archive {

// The new "tableDataSetting" text of the department record `dept` ({"id", "tableSetting", "tableDataSetting"} as
// read) once the record `record_id` of the table is granted to it, or nothing when it stays as it is: the
// department sees the whole table ("tableSetting" lists it), its "tableDataSetting" is a value but no text, or the
// grant names the record already. A department without "tableDataSetting" (the record read leaves empty texts out)
// starts a new list, as one holding the empty text does. Fails when "tableSetting" or "tableDataSetting" is text
// that is no JSON list of objects.
Result<std::optional<std::string>> GrantImportedRecord(const Json& dept, const std::string& table_id,
                                                       const std::string& table_title, const std::string& record_id,
                                                       const Json& name);

struct ImportGrantSources {
  std::shared_ptr<sql::Client> db;
  std::shared_ptr<const schema::TableSchemaStore> tables;
  std::shared_ptr<const tabledata::TableDataStore> records;
};

// Grants the records `created` (the documents as written, in creation order) of the table `def` to the departments
// their department fields name. A failed read ends it with the store's error; a failed grant transaction (a
// department whose settings are no JSON list among them) with 400 / 120020016, the grants before it kept.
Status GrantImportedRecords(const Ctx& ctx, const ImportGrantSources& from, std::string_view project,
                            const entity::TableSchema& def, const std::vector<Json>& created);

}  // namespace core::archive
