// The archive run: moves the selected records of one user table into the table's archive twin ("<id>_@archive"),
// with their per-asset configuration rows into "table_record_archive", and removes both from the live tables. A run
// is a task of its own with a fresh context and an hour's deadline; it reports only to the process log.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/query_option.h"

namespace core::sql {
class Client;
}
namespace core::schema {
class TableSchemaStore;
struct RecordList;
}  // namespace core::schema
namespace core::tabledata {
class TableDataService;
class TableDataWriter;
class TableRecordStore;
struct InputParam;
}  // namespace core::tabledata
namespace core::task {
class Pool;
}
namespace core::entity {
struct TableSchema;
}

namespace core::archive {

inline constexpr std::string_view kArchiveSuffix = "_@archive";
inline constexpr std::string_view kConfigTable = "table_record";
inline constexpr std::string_view kConfigArchiveTable = "table_record_archive";

// What the runs and the restore work with; any of them may be null in a process that serves no records, and the
// work that needs it then fails with an error line (a run) or an error answer (a restore).
struct RunDeps {
  std::shared_ptr<sql::Client> db;
  std::shared_ptr<const schema::TableSchemaStore> tables;
  std::shared_ptr<const tabledata::TableDataService> reads;
  std::shared_ptr<const tabledata::TableDataWriter> writer;
  std::shared_ptr<const tabledata::TableRecordStore> table_records;
  std::shared_ptr<task::Pool> pool;
  std::string root_user;  // Root.UserName: the writer of the twin, whoever started the run
  // Asked last inside each round's transaction, after the twin's and the archived configuration rows went in and
  // before the live rows go; its failure rolls the round back. Empty but where a test cuts a round short there.
  std::function<Status()> round_cut;
};

// The records a run moves per round: each round reads a page, then saves it into the twin, copies its
// configuration rows and deletes the live rows in one transaction, so memory stays bounded and a reader (or an
// interrupted run) finds every record in exactly one of the tables. A round reads and deletes the live configuration
// rows by their record ids, which no index serves: each of those statements walks the whole table, so fewer, larger
// rounds walk it less often. Rounds of 2,000 hold a few tens of MiB at their peak and save a ten-property table's
// records with one statement; at 1,000 those walks made a fifth of the run's time.
inline constexpr int64_t kArchivePage = 2000;

class ArchiveRun {
 public:
  explicit ArchiveRun(std::shared_ptr<const RunDeps> deps);

  // Starts the run as a task of the pool and returns once it is queued. The request's context and token are not
  // passed on: the task has a context of its own with an hour's deadline.
  Status InstantTableDataArchive(const Ctx& ctx, const std::string& token, const std::string& project,
                                 const std::string& user_id, sql::QueryOption q) const;

  // The run itself, on the caller's thread. The filter entry "table" (text) names the table; every other entry is
  // a record condition. The caller's limit bounds the whole run, its skip and sort apply to every round.
  void Run(const Ctx& ctx, const std::string& project, const std::string& user_id, sql::QueryOption q) const;

 private:
  // One table; false when the run ends (a failure is logged).
  bool ArchiveTable(const Ctx& ctx, const std::string& project, const std::string& user_id,
                    const entity::TableSchema& def, sql::QueryOption& q) const;
  // One round: the records it read (-1 after a logged failure) and those it took from the live table.
  struct Moved {
    int64_t read = 0;
    int64_t deleted = 0;
  };
  Moved Round(const Ctx& ctx, const std::string& project, const std::string& user_id, const entity::TableSchema& def,
              sql::QueryOption& q, const Json& config_projection) const;
  // The batch save of the round's records into the table's archive twin, as they are stored, except those it
  // holds already; `records` (the round's page) is dropped on the way. False after a logged failure.
  bool TwinSave(const Ctx& ctx, const std::string& project, const entity::TableSchema& def,
                const std::vector<std::string>& ids, std::vector<Json>& records, tabledata::InputParam& save) const;
  // The configuration rows of the round's records as the archive's configuration table takes them, except those it
  // holds already (`values`); `config_ids` gets the ids of all of them. False after a logged failure.
  bool ArchivedConfigs(const Ctx& ctx, const std::string& project, const entity::TableSchema& def,
                       const std::vector<std::string>& ids, const Json& config_projection, schema::RecordList& values,
                       std::vector<std::string>& config_ids) const;

  std::shared_ptr<const RunDeps> d_;
};

// Prepares a configuration row as the configuration query answers it for writing: a "tableInfo" object becomes its
// id, "tableData" the record id (or ids) taken from the objects it holds.
Status AddFormatedList(Json& row);

// The names of the definition's properties, each mapped to 1 (empty without a schema or properties).
Json RecordProjection(const entity::TableSchema& def);
// The definition's function names, each mapped to 1.
Json ConfigProjection(const entity::TableSchema& def);

}  // namespace core::archive
