// The retention plans of the operation log (rows of "cron") and the two retention actions: a clean-up deletes the
// selected entries of "log" (and, when asked, of "log_archive"); an archive moves them into "log_archive" in a
// background task of the task pool, page after page, each page in one transaction.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "entity/cycle.h"
#include "entity/log.h"
#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/query_option.h"

namespace core::sql {
class Client;
}
namespace core::task {
class Pool;
}

namespace core::oplog {

class LogStore;
struct LogPage;
struct ListPolicy;

// The sizes of an archive run.
struct ArchiveSizes {
  int64_t page = 50000;  // entries read at a time, newest first
  int64_t batch = 1000;  // entries per insert and per deletion
  std::chrono::seconds deadline{3600};
};

struct CleanCounts {
  int64_t log = 0;
  int64_t archive = 0;
};

class CycleStore {
 public:
  // Archive runs go to `pool`; without one they run in the caller's thread (tools and tests only). `logs`: the log
  // store whose list engine and record departments the reads of archived entries use (without it they fail).
  CycleStore(std::shared_ptr<sql::Client> db, std::shared_ptr<task::Pool> pool, ArchiveSizes sizes = {},
             std::shared_ptr<const LogStore> logs = nullptr);
  ~CycleStore();

  sql::Client& DB() const { return *db_; }

  // A plain error for a name with a special character ("配置名称存在特殊字符") or taken by a plan of the task type
  // ("配置名称(%s)已存在，请重新定义"). The plan id plays no part.
  Status CheckName(const Ctx& ctx, std::string_view project, const std::string& id, const std::string& name,
                   const std::string& task_type) const;
  // Inserts the row (a new id when it has none); creates a missing database or table.
  Status CreateCron(const Ctx& ctx, std::string_view project, entity::CycleConfig* row) const;
  struct Plans {
    int64_t count = 0;
    std::vector<entity::CycleConfig> rows;
  };
  // Lists plans; `option` null lists every plan with the default projection. Texts inside a "createTime"
  // condition are read as local times (400 / 120050006 for one that is none).
  Result<Plans> QueryCron(const Ctx& ctx, std::string_view project, const sql::QueryOption* option) const;
  // The row with that id whatever its task type; an empty row when there is none.
  Result<entity::CycleConfig> GetCron(const Ctx& ctx, std::string_view project, const std::string& id,
                                      const std::string& task_type) const;
  // In one transaction, writes the row onto the stored row of its id: empty texts keep what is stored, every other
  // column is written, zero and false included.
  Status UpdateCron(const Ctx& ctx, std::string_view project, const entity::CycleConfig& row) const;
  Status Replace(const Ctx& ctx, std::string_view project, const std::string& id, entity::CycleConfig row) const;
  Status DeleteCron(const Ctx& ctx, std::string_view project, const std::string& id) const;
  // Deletes the plans of a filter {"name": {"$in": [texts]}, "task_type": text}; anything else is "删除参数错误".
  Status DeleteMany(const Ctx& ctx, std::string_view project, const sql::QueryOption& option) const;
  // Deletes the selected entries of "log", then (with the flag) of "log_archive"; only the filter counts.
  Result<CleanCounts> CleanOnce(const Ctx& ctx, std::string_view project, bool clean_archive,
                                const sql::QueryOption& option) const;
  // Counts the selected entries and starts the background run that moves them; answers the count at once.
  Result<int64_t> ArchiveOnce(std::string_view project, sql::QueryOption option) const;
  // In one transaction, copies the entries named by the rows' ids from "log" into "log_archive" (every column as
  // stored) and deletes them from "log", in batches: all of them move or none.
  Status ArchiveLogsTx(const Ctx& ctx, std::string_view project, const std::vector<Json>& rows) const;

  // ---- archived entries ("log_archive") ----
  // One archived entry with the objects it names attached (never its flow); an id without entry answers an empty
  // entry. A project without the table fails with 100030002.
  Result<entity::Log> GetArcLog(const Ctx& ctx, std::string_view project, const std::string& id) const;
  // The list of the live log over the archive: the related objects the projection names, read once per kind for
  // the page; the warning and flow services are asked whenever ids were collected, and a failed report read fails
  // the list. The projection is rewritten in place.
  Result<LogPage> QueryArcLogs(const Ctx& ctx, std::string_view project, sql::QueryOption& option) const;
  struct ArcGroups {
    int64_t count = 0;
    std::vector<entity::LogSchema> entries;
  };
  // The grouped read of the archive, the option as given, each row read into the entry form.
  Result<ArcGroups> QueryGroup(const Ctx& ctx, std::string_view project, const sql::QueryOption& option) const;
  // Deletes the archived entry in one transaction; an id without entry (or a project without the table) deletes
  // nothing and succeeds.
  Status DeleteArcLogByID(const Ctx& ctx, std::string_view project, const std::string& id) const;
  // Moves the archived entry back into "log" with every column as stored, then writes `changes` onto it, in one
  // transaction: the entry is in exactly one of the two tables whatever fails. An entry no longer archived fails
  // with kNotFound and changes nothing.
  Status RestoreTx(const Ctx& ctx, std::string_view project, const std::string& id, const Json& changes) const;
  // The policy of the archive's list under the log store's engine.
  static const ListPolicy& ArchivePolicy();

  // Waits until no archive run is going (tests and shutdown); false when `limit` passed first.
  bool WaitArchives(std::chrono::milliseconds limit) const;

 private:
  // The move of ArchiveLogsTx with the database's own error.
  Status MoveTx(const Ctx& ctx, std::string_view project, const std::vector<Json>& rows) const;
  void ArchiveRun(const Ctx& ctx, const std::string& project, sql::QueryOption option, int64_t count) const;
  // Creates what a failed move missed (the database, "log_archive", a column); false when that failed and the run
  // is to end.
  bool RepairArchive(const Ctx& ctx, const std::string& project, const Error& err) const;

  std::shared_ptr<sql::Client> db_;
  std::shared_ptr<task::Pool> pool_;
  std::shared_ptr<const LogStore> logs_;
  ArchiveSizes sizes_;
  mutable std::mutex runs_mu_;
  mutable std::condition_variable runs_cv_;
  mutable int runs_ = 0;
};

}  // namespace core::oplog
