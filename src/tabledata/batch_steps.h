// Steps the batch and raw record writes share: the names they let reach SQL, the table definition they read, the
// filter rewriting of a batch selection and the repair of the link tables a fresh project lacks. Private to
// src/tabledata.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entity/table.h"
#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/query_option.h"
#include "tabledata/types.h"
#include "tabledata/write_util.h"

namespace core::schema {
class TableSchemaStore;
}
namespace core::sql {
class Client;
}

namespace core::tabledata::batch {

inline constexpr const char* kLinkTable = "table_record_schema";
inline constexpr const char* kFocusTable = "table_data_focus";
inline constexpr const char* kConfigTable = "table_record";
inline constexpr const char* kConfigArchiveTable = "table_record_archive";
inline constexpr std::string_view kArchiveSuffix = "_@archive";

// Every dialect quotes identifiers, but a name holding a quote character, NUL or another control character, or one
// longer than the servers keep (63 bytes on PostgreSQL, which cuts longer names silently), never reaches SQL:
// 400 / 100030001.
Status CheckWriteName(std::string_view name);
// The table id and every top-level key of each document.
Status CheckWriteNames(std::string_view table, const Json& doc);

using detail::CleanKeys;
using detail::HasFunction;
using detail::ReadDefinition;
bool EndsWith(std::string_view s, std::string_view suffix);
// The text id of a document's "id": text as it is, a number truncated toward zero in decimal (written back),
// anything else empty. Numbers beyond a 64-bit integer fail.
Result<std::string> CompleteIdText(Json& doc);

// Brings a batch selection into the store's form in place: creator and modifier keys, "_id", loose "...Id" keys
// and the time columns (400 / 120050006 for a creation or modification time that does not parse).
Status PrepareBatchQuery(sql::QueryOption& q, const ColumnMap& cols);

// Whether a failed write met a missing database, table or column (what a repair and one more attempt can mend).
bool IsMissingSchema(const Error& err);
// Creates the project database and the link, focus and configuration tables when they are missing.
Status RepairLinkTables(const Ctx& ctx, sql::Client& db, const schema::TableSchemaStore& tables,
                        std::string_view project, const entity::TableSchema& def, bool archive);

// One request per record of a batch, its document the batch's own; with `take_ids`, its id the document's "id".
std::vector<InputParam> PerRecordInputs(const InputParam& in, bool take_ids);

}  // namespace core::tabledata::batch
