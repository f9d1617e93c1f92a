// The spreadsheet import of records into one user table: the upload's first sheet is read (row 2 the titles, data
// from row 3), each row becomes a record document through the column map, the documents are checked (ids, required
// cells, unique values, the key fields that recognise an existing record) and either update existing records,
// are refused into the fail list, or are created one transaction each with their parent links, focus row and
// configuration row. The departments the new records name get their record grants, one import-log entry records the
// run, and the further sheets the request names (the function sheets) send their settings to the record-configuration
// queue. The run is not one transaction: an abort keeps what was written before it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/import_columns.h"
#include "frame/base/clock.h"
#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "tabledata/types.h"

namespace core::sql {
class Client;
}
namespace core::schema {
class TableSchemaStore;
}
namespace core::task {
class Pool;
}
namespace core::tabledata {
class TableDataStore;
class TableDataWriter;
class ImportExportLog;
class RecordConfigQueue;
}  // namespace core::tabledata

namespace core::archive {

struct RecordImportDeps {
  std::shared_ptr<sql::Client> db;
  std::shared_ptr<const schema::TableSchemaStore> tables;
  std::shared_ptr<const tabledata::TableDataStore> records;
  std::shared_ptr<const tabledata::TableDataWriter> writer;
  std::shared_ptr<const tabledata::ImportExportLog> log;  // null: no import entry
  // The record-configuration queue the function sheets' settings go to; null: an import whose function sheets
  // carry settings fails.
  std::shared_ptr<const tabledata::RecordConfigQueue> config_queue;
  // The created records' change-log entries are written on a lane of this pool beside the next records' writes,
  // in their order, and all of them before the import entry; null: each is written right after its record.
  std::shared_ptr<task::Pool> pool;
  std::shared_ptr<Clock> clock;  // required: the created records' time
};

// What one run works with (the request's identity, switches and column maps).
struct RecordImportJob {
  std::string project;
  std::string remote_addr;
  std::string request_type;
  std::string user_id;
  std::string path;  // the stored workbook
  ImportColumnMap columns;
  std::string table_id;
  std::string not_skip;
  std::string replace_all;
  std::vector<std::string> repeat_field;
  ImportFunctionColumnMap function_columns;
};

// The related record ids of a relation cell: the "id" of the last record whose display field is one of `names`
// ("" when none is); a failed read fails.
using RelationLookup = std::function<Result<std::string>(const tabledata::ExcelColNameTypeExt& col,
                                                         const std::vector<std::string>& names)>;

// One cell by its column's descriptor: the value stored under the descriptor's name, nothing (nullopt) for a text
// the column does not take, or an error that ends the import (an unreadable date, a failed relation read). `raw` is
// the cell's text as the sheet shows it (not trimmed).
Result<std::optional<Json>> ConvertImportCell(const Ctx& ctx, const tabledata::ExcelColNameTypeExt& col,
                                              const std::string& raw, const RelationLookup& lookup);

class RecordImport {
 public:
  explicit RecordImport(RecordImportDeps deps);

  // The import of one request: the table must exist, then the column maps, then the run under a context of its
  // own (9,999 s, not ended by the client going away). `in.file` is the upload where the transport stored it.
  // Every failure of the run is answered 400 / 120210005 with its cause.
  Result<Json> ImportExcel(const Ctx& ctx, const tabledata::InputParam& in) const;

  // The run itself: the summary {"status", "successCount", "failCount", "failList"}, or the error that ended it.
  Result<Json> ImportExtExcel(const Ctx& ctx, const RecordImportJob& job) const;

 private:
  struct Run;
  class Steps;
  Result<std::optional<std::string>> Update(const Ctx& ctx, Run& run, const Json& filter, Json doc) const;
  // The document of a checked row's new record: its id, creator and creation time filled in.
  [[nodiscard]] Json Completed(const Run& run, const Json& checked) const;
  // Writes the record of `written` (as Completed made it). `taken`: set to the key of a unique value that another
  // record came to hold since the row's checks (nothing is written then). `again`: the write is made once more after
  // one that failed with the database away, and is done when that one's record is stored.
  Status Create(const Ctx& ctx, Run& run, const Json& written, int64_t row_index, std::optional<std::string>& taken,
                bool again) const;
  // Counts the record of the sheet row as created and queues its change-log entry.
  void Created(const Ctx& ctx, Run& run, int64_t row_index, const std::string& id, const Json& written) const;

  RecordImportDeps d_;
};

}  // namespace core::archive
