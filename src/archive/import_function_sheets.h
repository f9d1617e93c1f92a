// The function sheets of a spreadsheet import of records: the sheets after the first that the request's "columns"
// form names carry per-asset configuration values (driver settings and the like) for the records of the record
// sheet, row by row in the same positions. Their values are collected per record and handed, one message per
// record, to the process-wide record-configuration queue, whose one consumer writes them as the records'
// configuration.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "archive/import_columns.h"
#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::xlsx {
class Workbook;
}
namespace core::tabledata {
class RecordConfigQueue;
}

namespace core::archive {

// The deepest dotted column name the configuration writes take: a name of this many dotted segments or more is
// refused before the import writes anything.
inline constexpr size_t kMaxFunctionColumnSegments = 64;

// Refuses (kind kInvalidInput, "配置键层级过深") a column whose name nests too deep.
Status CheckFunctionColumns(const ImportFunctionColumnMap& sheets);

// Record id -> the settings its function-sheet rows give: every converted value under its column's name (dotted
// names also nested along their path), with "tableInfo" (the table id) and "tableData" (the record id).
using PendingSettings = std::map<std::string, Json>;

// Reads every sheet after the first whose name is a key of `sheets` (row 2 the titles, data from row 3, each row
// paired through `rows` — zero-based sheet row index -> record id — with the record of the record sheet's row at
// the same position). Fails with 120220025 / 120220026 on an array or object cell that does not decode, and with
// the setter's error when dotted names cannot be nested.
Result<PendingSettings> ReadFunctionSheets(const Ctx& ctx, const xlsx::Workbook& book, const std::string& table_id,
                                           const ImportFunctionColumnMap& sheets,
                                           const std::map<int64_t, std::string>& rows);

// Sends one message {"tableDataID", "tableId", "projectID", "data"} per record. A queue that stays full past the
// context's deadline (or the queue's longest wait), a closed or missing queue, fail with 400 / 120210040; the
// messages sent before stay sent.
Status SendFunctionSettings(const Ctx& ctx, const tabledata::RecordConfigQueue* queue, std::string_view project,
                            const std::string& table_id, PendingSettings pending);

}  // namespace core::archive
