// The column maps of the spreadsheet import of records: which sheet column (by its title) feeds which record key,
// with the type, relation, format and uniqueness the conversion needs. The record sheet's map comes from the table
// definition, the function sheets' maps from the request's "columns" form.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "entity/table.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "tabledata/types.h"

namespace core::schema {
class TableSchemaStore;
}

namespace core::archive {

// Column title -> descriptor.
using ImportColumnMap = std::map<std::string, tabledata::ExcelColNameTypeExt>;
// Sheet title -> column title -> descriptor (only name, type and fieldType are set).
using ImportFunctionColumnMap = std::map<std::string, ImportColumnMap>;

// The title of the updater's column, which every record sheet understands.
inline constexpr std::string_view kModifyUserTitle = "更新人员";

// One descriptor per property of the definition that has a text "type" and a text "title", under its title (a
// later property of the same title replaces an earlier one). A definition without properties gives none.
ImportColumnMap ImportColumnsOf(const entity::TableSchema& def);

// The record sheet's map of the table: its definition read with the schema only, then ImportColumnsOf. A table
// without a definition gives an empty map; a failed read or a definition that cannot be decoded fails.
Result<ImportColumnMap> GetTableSchemaColsNameMapImport(const Ctx& ctx, const schema::TableSchemaStore& tables,
                                                        std::string_view project, const std::string& table_id);

// Adds the updater's column (to "modifyUser") unless the map has a column of that title.
void AddModifyUserColumn(ImportColumnMap& cols);

// The function sheets' map of the request's "columns" text: a JSON list of {"title", "name", "data": [{"title",
// "name", "type", "fieldType"}]}; other keys are ignored. An empty text gives an empty map; a text that is not such
// a list fails with the decoder's text.
Result<ImportFunctionColumnMap> FunctionColumnsOf(const std::string& columns);

}  // namespace core::archive
