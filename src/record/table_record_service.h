// The rules of the per-asset configuration records over their store: partial and whole changes, the read a user
// sees (definition, asset, focus flag, global warning rules), deletion, and the creation that is an upsert of the
// one record of a table and asset. For device tables the creation keeps the definition's display columns of shown
// data points in step and announces changed scheduled computations on "cronTask".
//
// The record-configuration queue's one consumer belongs here too: it turns every queued document of a record update
// or import into a creation, one at a time, as the root user.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "record/table_record_store.h"
#include "tabledata/types.h"

namespace core::mq {
class MQ;
}
namespace core::xlsx {
class Workbook;
}
namespace core::cache {
class Caches;
class DataAquisitionClient;
}
namespace core::redis {
class Client;
}
namespace core::task {
class ImportTableRecordChannel;
}
namespace core::tabledata {
class TableDataStore;
class TableDataService;
class PermissionService;
class ImportExportLog;
}  // namespace core::tabledata

namespace core::record {

// What the spreadsheet import reads besides the configuration records; without `records`, `permissions` and
// `reads` the import is refused as not configured. `data` (with the caches and Redis) resolves warning kinds by
// name; without them a "报警类别" cell fails its row. `log` null writes no import entry.
struct TableRecordImportDeps {
  std::shared_ptr<const tabledata::TableDataStore> records;
  std::shared_ptr<const tabledata::PermissionService> permissions;
  std::shared_ptr<const tabledata::TableDataService> reads;
  std::shared_ptr<cache::DataAquisitionClient> data;
  std::shared_ptr<const tabledata::ImportExportLog> log;
};

struct TableRecordServiceDeps {
  std::shared_ptr<const TableRecordStore> store;
  // The "cronTask" notice; null: none is sent.
  std::shared_ptr<mq::MQ> mq;
  // The record caches dropped around a creation; either null: nothing is dropped.
  std::shared_ptr<cache::Caches> caches;
  std::shared_ptr<redis::Client> redis;
  TableRecordImportDeps import;
};

class TableRecordService {
 public:
  explicit TableRecordService(TableRecordServiceDeps deps);

  // Reduces "tableInfo" and "tableData" of the document to their ids (120220010, 120220011).
  static Status AddFormatedList(Json& doc);

  // Writes the functions and references the document sets into the live record `id` (its other columns stay).
  Status Update(const Ctx& ctx, std::string_view project, const std::string& id, const std::string& user_id,
                Json& doc) const;
  // Writes the document as the whole content of the live record `id`.
  Status Replace(const Ctx& ctx, std::string_view project, const std::string& id, const std::string& user_id,
                 Json& doc) const;
  // The record as the user sees it; {} when there is none. `archive` "true" reads the archive.
  Result<Json> Get(const Ctx& ctx, std::string_view project, const std::string& archive, const std::string& id,
                   const std::string& user_id) const;
  Status Delete(const Ctx& ctx, std::string_view project, const std::string& id, const std::string& user_id) const;

  // The upsert of the table and asset's configuration record that the document names: {"InsertedID": id}. The
  // document is changed in place.
  Result<Json> Create(const Ctx& ctx, std::string_view project, const std::string& user_id, Json& doc) const;
  // The id of the live record of the table and asset; empty when there is none.
  Result<std::string> CheckTableNodePost(const Ctx& ctx, std::string_view project, const std::string& table_id,
                                         const std::string& asset_id) const;

  // The spreadsheet import of one list of the configuration records (`in.prop_string`, "device.tags" say) of the
  // assets of `in.table_id`: one sheet per asset (named by its id), one element per row. `in.index_string` names
  // the element key that merges rows into the stored list ("" or `in.override_` "true" replaces it). The workbook
  // is read where the upload lies (`in.file`), sheet by sheet. Sheets are written one after another: a failing
  // sheet ends the import with 400 / 120210005 and leaves the sheets before it written; only a finished import
  // announces "cronTask/<project>/all". {"status": "数据修改完成", "successCount", "failCount", "failList"}.
  Result<Json> UpdatePropExcel(const Ctx& ctx, tabledata::InputParam& in) const;

 private:
  // Import columns: sheet title -> element key and conversion.
  using PropColumns = std::map<std::string, tabledata::ExcelColNameTypeExt>;
  struct PropImport;
  Result<Json> updateNodePropExcel(const Ctx& ctx, const PropImport& job) const;
  Result<Json> ReadPropSheet(const Ctx& ctx, const PropImport& job, const xlsx::Workbook& book, size_t s,
                             const std::string& sheet, bool tags, bool warning_rules) const;
  Result<Json> PropCell(const Ctx& ctx, const PropImport& job, const std::string& sheet, uint32_t row,
                        const std::string& title, const tabledata::ExcelColNameTypeExt& col, bool from_request,
                        const std::string& text, bool* keep) const;

  enum class Write { kUpdate, kReplace };
  Status Change(const Ctx& ctx, std::string_view project, const std::string& id, Json& doc, Write mode) const;
  // The definition of `table_id` in its API form (an id without a row gives the empty form).
  Result<entity::TableSchema> Definition(const Ctx& ctx, std::string_view project, const std::string& table_id) const;
  void DropCached(const Ctx& ctx, std::string_view project, const std::string& table_id,
                  const std::string& asset_id) const;
  Status CheckPoints(const Ctx& ctx, std::string_view project, const entity::TableSchema& def, const Json& as_read,
                     const Json& doc) const;
  Status RefreshDefaults(const Ctx& ctx, std::string_view project, const entity::TableSchema& def,
                         const Json* as_read, const Json& doc) const;

  TableRecordServiceDeps d_;
};

// The one consumer of the record-configuration queue: a thread of its own from construction, taking the queued
// items one at a time. Items whose ids are no texts or whose "data" is no document are skipped; a failed creation
// is logged and the next item follows. Destruction closes the queue, lets the item in hand finish and joins; the
// items still queued are dropped (and counted in a warning).
class TableRecordReceiver {
 public:
  TableRecordReceiver(std::shared_ptr<const TableRecordService> service,
                      std::shared_ptr<task::ImportTableRecordChannel> channel, std::string root_user);
  ~TableRecordReceiver();
  TableRecordReceiver(const TableRecordReceiver&) = delete;
  TableRecordReceiver& operator=(const TableRecordReceiver&) = delete;

 private:
  void ReceiveChannelData();

  std::shared_ptr<const TableRecordService> service_;
  std::shared_ptr<task::ImportTableRecordChannel> channel_;
  std::string root_user_;
  std::thread thread_;
};

}  // namespace core::record
