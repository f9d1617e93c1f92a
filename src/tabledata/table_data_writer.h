// The record writes of user tables, starting with the creation of one record: the id and table checks, the data
// interface of tables stored elsewhere, the device-table checks, the completion of the record (creator, creation
// time, serial numbers), the value treatment, the right to add, the data-point message, the row with its links in
// one transaction, the change log with its announcements, the per-asset configuration row and the record-event
// flows on the task pool. The steps are ordered and each write stands alone: a failure part-way keeps what was
// written before it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entity/table.h"
#include "frame/base/clock.h"
#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "schema/row_type.h"
#include "tabledata/data_source.h"
#include "tabledata/permission_source.h"
#include "tabledata/types.h"

namespace core::user {
class CallerView;
}
namespace core::schema {
class TableSchemaStore;
}
namespace core::oplog {
class Log;
}
namespace core::mq {
class MQ;
}
namespace core::task {
class Pool;
}
namespace core::sql {
class Client;
class SimpleClient;
}
namespace core::user {
class UserStore;
}
namespace core::cache {
class Caches;
}
namespace core::redis {
class Client;
}

namespace core::tabledata {

class TableDataStore;
class TableRecordStore;
class PermissionService;
class TableDataService;
class DeptUpkeep;
class AttachmentRemover;
class ChangeLogLane;

// The lifetime of a deletion's working context when Flow.WriteTimeout is not set.
inline constexpr int64_t kDefaultWriteTimeoutSeconds = 30;

// The record-event flows a record change starts (the flow subsystem implements it).
class RecordFlowTrigger {
 public:
  virtual ~RecordFlowTrigger() = default;
  // `data`: the record's values with "id", "extFlowType", "_title" and "_table"; `before`: the record before the
  // change ({} for a creation); `operation`: "add" for creations.
  virtual Status TriggerExtModifyFlow(const Ctx& ctx, const std::string& project, const std::string& table_id,
                                      const std::string& trigger_type, const Json& data, const Json& before,
                                      const std::string& operation, const std::string& user_id) const = 0;
  // The first, synchronous call of a deletion, while the record still exists: `data` holds "_deleteTrigger", no
  // flow starts, and the flows whose record filter the record meets are marked in `data` ("_isValid|<flow id>")
  // for the second call, made after the deletion. The default marks nothing.
  virtual Status TriggerDeleteCheck(const Ctx& ctx, const std::string& project, const std::string& table_id,
                                    const std::string& trigger_type, Json& data, const std::string& user_id) const {
    return TriggerExtModifyFlow(ctx, project, table_id, trigger_type, data, data, "", user_id);
  }
};

// The queue of per-asset configuration documents that the table-record service stores later ("tableDataID",
// "tableId", "projectID", "data"). Push waits while the queue is full, at most until the context's deadline.
class RecordConfigQueue {
 public:
  virtual ~RecordConfigQueue() = default;
  virtual Status Push(const Ctx& ctx, Json element) const = 0;
};

struct WriterDeps {
  std::shared_ptr<sql::Client> db;
  std::shared_ptr<const schema::TableSchemaStore> tables;
  std::shared_ptr<const TableDataStore> records;
  // The add check and the edit filters. Null: only the root user and administrators may write.
  std::shared_ptr<const PermissionService> permissions;
  // The caller's login context (whether an application logs in); null: nobody is an application.
  std::shared_ptr<const PermissionSource> contexts;
  std::shared_ptr<const DataInterfaceSource> data_interfaces;
  std::shared_ptr<const oplog::Log> log;
  std::shared_ptr<mq::MQ> mq;
  std::shared_ptr<task::Pool> pool;
  // Null: no flow runs after a write (logged at debug).
  std::shared_ptr<const RecordFlowTrigger> flows;
  // The caller read again after a new department changed his grants; null: his login context is not rebuilt.
  std::shared_ptr<const user::UserStore> users;
  std::string root_user;  // Root.UserName
  // The single-record read of a deletion (as the root user); null reads through the record store.
  std::shared_ptr<const TableDataService> reader;
  // The record caches dropped after a change; either null: nothing is dropped.
  std::shared_ptr<cache::Caches> caches;
  std::shared_ptr<redis::Client> redis;
  // Device-setting documents of an update; null refuses them with a clear error (they are never dropped).
  std::shared_ptr<const RecordConfigQueue> config_queue;
  // The directory holding one media folder per project (FileServer joined with MediaLibraryPath); empty: a
  // deletion removes no attached file.
  std::string media_root;
  // Flow.WriteTimeout: seconds a deletion may take after reading the record; 0 or less: 30.
  int64_t write_timeout_seconds = 0;
  // The caller view the item-level checks ask (null: a view over the store and the caches).
  std::shared_ptr<const user::CallerView> callers;
  // The present of the written stamps and time parts of serial numbers. Required.
  std::shared_ptr<Clock> clock;
};

class TableDataWriter {
 public:
  explicit TableDataWriter(WriterDeps deps);
  ~TableDataWriter();

  struct CreateResult {
    Json value;         // {"InsertedID": id}, a data interface's answer, or {"addPermission": false}
    std::string field;  // the input a failure concerns
  };
  // Creates the record `in.doc` (changed in place) in `in.table_id`. The error carries the failure; `field` of the
  // answer stays in `*field` when given.
  Result<Json> Create(const Ctx& ctx, InputParam in, std::string* field = nullptr) const;
  // Creates the records `in.docs` of `in.table_id` (changed in place) as Create creates each, with one answer per
  // document in their order (Create's answer, or its failure). The table, its definition and the caller's right to
  // add are read once; in runs of up to kCreateRun records (a run also ends before a second document of one id, so
  // that it meets the first as stored) the ids are checked in one read and the rows, their links and their
  // configuration rows written in one transaction, then the department grants, the change log, the flows follow
  // record by record, the change-log entries on `lane` when given (written behind the next runs; the caller drains
  // it). A table whose records are not plain rows (stored behind a data interface, a device or department table, one
  // with unique properties or linear serial numbers, whose checks read what the records before wrote) and the
  // archive make each record go through Create alone; a run whose transaction fails writes each of its records
  // alone, so that each answers for itself. Unlike SaveMany, no check of a single creation is left out.
  static constexpr size_t kCreateRun = 500;
  std::vector<Result<Json>> CreateMany(const Ctx& ctx, const InputParam& in, ChangeLogLane* lane = nullptr) const;

  // Merges `in.doc` into the record `in.id`: keys present are written (null, false and 0 included), absent keys
  // keep their values. A document naming "device.settings.*" goes to the configuration queue instead.
  Status Update(const Ctx& ctx, InputParam in) const;
  // Replaces the record `in.id` whole: schema properties the document lacks become null.
  Status Replace(const Ctx& ctx, InputParam in) const;
  // Replaces the records `in.docs` of `in.table_id` (each named by its "id" as text; changed in place) as Replace
  // replaces each, with one outcome per document in their order. The table, its definition and the caller's
  // rights are read once; in runs of a hundred records the stored records are read in one read, the rows written
  // in one transaction and the record caches dropped with one command, then the change log, flows and notices
  // follow record by record, the change-log entries on `lane` when given (written behind the next runs; the caller
  // drains it). A table whose records are not plain rows (stored behind a data
  // interface, a device or department table, one with unique properties), a caller who may not edit every record
  // and a failed transaction make each record go through Replace alone.
  std::vector<Status> ReplaceMany(const Ctx& ctx, const InputParam& in, ChangeLogLane* lane = nullptr) const;
  // Deletes the record `in.id` from the table, or from its archive twin when `in.archive` is "true"; with
  // `in.attachment` "true" its attached media files go too.
  Status Delete(const Ctx& ctx, InputParam in) const;

  // The request type a caller may claim: "service" only for the root user and application logins; anybody
  // else's "service" counts as "user".
  std::string EffectiveRequestType(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                   std::string requested) const;

  // The one write-rights check of every update, replacement, deletion and id change, single or batch: Ok when
  // every record of `ids` in `collection` is one the caller may reach (see ReachableFilter); otherwise 401 /
  // The root user, administrators and service requests pass without reading.
  Status CheckWriteRights(const Ctx& ctx, std::string_view project, const std::string& user_id,
                          const std::string& request_type, const entity::TableSchema& def,
                          const std::string& collection, const std::vector<std::string>& ids) const;
  // The records of a table (or its archive twin) that the caller may both see and change or delete: those his view
  // filter and the records his grants (on dataAuth tables, his departments) give him, under the permission
  // object's "edit" entry. `all` for the root user, administrators and service requests, `none` when the caller
  // reaches nothing; otherwise `Narrow` bounds a selection to them. CheckWriteRights refuses what this leaves out,
  // work that selects records (archive and clean-up runs) narrows itself with it.
  struct Reach {
    bool all = false;
    bool none = false;
    Json filter = Json::object();               // the view and edit conditions, ANDed; {} for none
    std::shared_ptr<const sql::TextList> ids;   // the granted record ids; null: no such bound
    // ANDs the conditions into the option's filter and bounds its granted ids by these.
    void Narrow(sql::QueryOption& q) const;
  };
  Result<Reach> ReachableFilter(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                const std::string& request_type, const entity::TableSchema& def) const;

  // ---- batch writes ----
  // Creates every document of `in.docs` (changed in place) in one transaction and answers {"InsertedIDs": [...]}
  // (or {"addPermission": false}). With `in.archive` "true" a table id ending "_@archive" writes the archive twin.
  Result<Json> SaveMany(const Ctx& ctx, InputParam in, std::string* field = nullptr) const;
  // Writes `in.doc` into every record the filter of `in.query` selects and answers how many were selected. A
  // document holding "$inc" adds to numeric columns, moves time columns and edits related lists instead. Callers
  // other than the root user, administrators and services must be allowed to edit every selected record.
  Result<int64_t> UpdateMany(const Ctx& ctx, InputParam in, std::string* field = nullptr) const;
  // Who asks for a batch deletion from outside; in-process callers (table deletion, import, restore, archive runs)
  // pass none and are not checked.
  struct BatchCaller {
    std::string user_id;
    std::string request_type;
  };
  // Deletes the records the option selects (every record for an empty filter) with their parent links, focus rows
  // and configuration rows in one transaction, silently: no log, no message, no flow. The option is prepared in
  // place. A table id ending "_@archive" deletes from the archive twin. An outside caller who is not privileged
  // needs a filter and the right to delete every selected record.
  Result<int64_t> DeleteMany(const Ctx& ctx, std::string_view project, const std::string& table_id,
                             sql::QueryOption& query, const BatchCaller* caller = nullptr) const;
  // A step a caller runs inside a batch write's transaction; its failure rolls the whole write back.
  using TxStep = std::function<Status(sql::SimpleClient& tx)>;
  // Moves the live records `ids` of `table_id` into the table's archive twin in one transaction, so that a reader
  // finds each record in exactly one of the two tables, also when the move is cut short: `twin` (a SaveMany request
  // of the twin with `archive` "true"; its documents may be none when the twin holds them all already) is written as
  // SaveMany writes it, `beside` runs next (the caller's rows that move with the records), then the live records go
  // as DeleteMany deletes a plain list of ids. What SaveMany sends out of the process follows the commit. Answers
  // the live records deleted.
  Result<int64_t> MoveToArchive(const Ctx& ctx, InputParam twin, const std::string& table_id,
                                const std::vector<std::string>& ids, const TxStep& beside) const;
  // Ok when the table exists; nothing is dropped.
  Status Drop(const Ctx& ctx, std::string_view project, const std::string& table_id) const;
  // Whether the caller may add records to the table: {"addPermission": bool}, or 120210003 when refused.
  Result<Json> CheckAdd(const Ctx& ctx, std::string_view project, const std::string& table_id,
                        const std::string& user_id) const;
  // Gives the record `old_id` the document's "id", carrying it into the parent links and the caller's focus row.
  Status Change(const Ctx& ctx, std::string_view project, const std::string& table_id, const std::string& old_id,
                const std::string& user_id, const Json& doc, std::string* field = nullptr) const;

  // The write-time row value of a record document (the document is normalised in place).
  Result<schema::Record> GetExtStruct(const Ctx& ctx, std::string_view project, const std::string& table_id,
                                      Json& doc) const;
  // The data-point message of a written record: at most one publish on "data/<project>/<table>/<id>".
  Status SendTableFieldData(const Ctx& ctx, std::string_view project, const Json& record_id,
                            const entity::TableSchema& def, const Json& doc) const;
  // The change-log entry of an addition or edit with its "logHandle" and "tabledata" announcements. Never fails
  // the caller; a failure after the write is logged once at error level.
  void WriteExtLog(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                   const std::string& user_id, const std::string& message, const std::string& log_type,
                   const Json& record_id, const Json& data, const Json& old_data, const std::string& table_id) const;
  // What announces a stored change-log entry: the entry on "logHandle" and, for an addition or edit, the record on
  // "tabledata".
  struct LogNotices {
    std::string entry_id;
    std::string entry;                  // the "logHandle" payload
    std::string record_id;              // the record's part of the "tabledata" topic
    std::optional<std::string> record;  // the "tabledata" payload
  };
  // WriteExtLog in its two steps, for a writer that stores entries and announces them on lanes of their own: the
  // entry stored, with its announcements (none when it was not stored or nothing announces it), then those sent.
  std::optional<LogNotices> StoreExtLog(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                                        const std::string& user_id, const std::string& message,
                                        const std::string& log_type, const Json& record_id, const Json& data,
                                        const Json& old_data, const std::string& table_id) const;
  void AnnounceLog(const Ctx& ctx, std::string_view project, const std::string& table_id,
                   const LogNotices& notices) const;
  // The change-log entry of a deletion with its "logHandle" announcement (no old data, no record announcement).
  void WriteExtDeleteLog(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                         const std::string& user_id, const std::string& message, const std::string& log_type,
                         const Json& record_id, const Json& data, const std::string& table_id) const;

 private:
  Result<Json> CreateSteps(const Ctx& ctx, InputParam& in, std::string& field) const;
  // One record's creation between its checks and its write, and what its later steps need of it.
  struct CreateWork {
    std::string id;
    Json request_copy;  // the document as sent, with its serial numbers
    std::optional<schema::Record> row;
    std::vector<entity::TableDataParent> links;
    std::optional<schema::Record> config;  // the configuration row, written with the record
    bool config_written = false;
    bool denied = false;  // the right to add said no: the answer is {"addPermission": false}, nothing is written
  };
  // Steps 1-2 of a creation: the document's keys cleaned and its id as text in `in.id` (empty when it has none).
  static Status CreateId(InputParam& in, std::string& field);
  // The steps of CreateSteps between its checks and its write, which a batch creation takes one record at a time;
  // `may_add`: the right to add as the batch asked it once (null: asked here).
  Status PrepareCreate(const Ctx& ctx, InputParam& in, const entity::TableSchema& def, const Result<bool>* may_add,
                       CreateWork& work, std::string& field) const;
  // The record's own write (with its schema repair), as a creation alone makes it.
  Status WriteCreated(const Ctx& ctx, const InputParam& in, const entity::TableSchema& def, CreateWork& work) const;
  // What follows the write: department grants, change log (on `lane` when given), configuration row, flows.
  Result<Json> FinishCreate(const Ctx& ctx, const InputParam& in, const entity::TableSchema& def,
                            const CreateWork& work, ChangeLogLane* lane) const;
  Status DeviceChecks(const Ctx& ctx, InputParam& in, const std::string& id, std::string& field) const;
  Result<bool> MayAdd(const Ctx& ctx, std::string_view project, const std::string& user_id,
                      const entity::TableSchema& def) const;
  enum class ChangeMode { kUpdate, kReplace };
  Status ChangeSteps(const Ctx& ctx, InputParam& in, ChangeMode mode) const;
  // The steps of ChangeSteps around its write, which a batch replace takes one record at a time.
  struct ChangeWork;
  Status DocumentFields(InputParam& in, ChangeMode mode, Json& zero, bool& device_settings) const;
  // `stored_read`: the record as the store read it, or null to read it here.
  Status PrepareChange(const Ctx& ctx, InputParam& in, ChangeMode mode, const entity::TableSchema& def,
                       const Json* stored_read, ChangeWork& work) const;
  Status FinishChange(const Ctx& ctx, InputParam& in, ChangeMode mode, const entity::TableSchema& def,
                      const ChangeWork& work, const Result<ColumnMap>& cols, ChangeLogLane* lane) const;
  void StartChangeFlows(const InputParam& in, const entity::TableSchema& def, const Json& request_copy,
                        const Json& stored, ChangeMode mode) const;
  void DropCached(const Ctx& ctx, const std::string& project, const std::string& table_id, const Json& id) const;
  void WriteLogEntry(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                     const std::string& user_id, const std::string& message, const std::string& log_type,
                     const Json& record_id, const Json& data, const Json* old_data, const std::string& table_id) const;
  std::optional<LogNotices> StoreLogEntry(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                                          const std::string& user_id, const std::string& message,
                                          const std::string& log_type, const Json& record_id, const Json& data,
                                          const Json* old_data, const std::string& table_id) const;
  void StartDeleteFlows(const Ctx& ctx, const InputParam& in, Json data) const;
  // The record's configuration row (table_record): its own id, the creator, the table, the record and the
  // request's "_settings" members.
  [[nodiscard]] Result<schema::Record> ConfigRow(const Ctx& ctx, const InputParam& in, const std::string& id) const;
  Status WriteConfigRow(const Ctx& ctx, const InputParam& in, const std::string& id) const;
  void StartFlows(const Ctx& ctx, const InputParam& in, const entity::TableSchema& def, const std::string& id,
                  const Json& request_copy) const;
  bool IsAdmin(const Ctx& ctx, std::string_view project, const std::string& user_id, Status* err) const;
  // Root, administrator or a service request: batch writes skip the per-record rights.
  Result<bool> Privileged(const Ctx& ctx, std::string_view project, const std::string& user_id,
                          const std::string& request_type) const;
  Result<std::optional<Json>> PrepareAddCheck(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                              const entity::TableSchema& def, bool* denied) const;
  // `tail` runs in the batch's transaction after its rows.
  Result<Json> SaveManySteps(const Ctx& ctx, InputParam& in, std::string& field, const TxStep* tail) const;
  Result<int64_t> UpdateManySteps(const Ctx& ctx, InputParam& in, std::string& field) const;
  Result<int64_t> IncrementPath(const Ctx& ctx, InputParam& in, const entity::TableSchema& def, const ColumnMap& cols,
                                const std::vector<std::string>& ids) const;
  void StartUpdateFlows(const Ctx& ctx, const InputParam& in, const entity::TableSchema& def, const Json& request_copy,
                        const std::vector<Json>& stored, const std::string& user) const;

  WriterDeps d_;
  std::unique_ptr<const DeptUpkeep> dept_;
  std::unique_ptr<const AttachmentRemover> attachments_;
};

}  // namespace core::tabledata
