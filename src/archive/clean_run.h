// The clean-up run: deletes the selected records of one user table and, on request, those of its archive twin. The
// filter's control keys name the table ("table"), the retention ("actionType" "retained" with "duration" in days)
// and whether the twin is cleaned too ("hasArchive"); every other entry is a record condition. A run is a task of
// its own with a fresh context and an hour's deadline; it reports only to the log.
#pragma once

#include <memory>
#include <string>

#include "archive/archive_run.h"
#include "frame/base/clock.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/query_option.h"

namespace core::archive {

class CleanRun {
 public:
  // `clock`: the present the retention counts back from.
  CleanRun(std::shared_ptr<const RunDeps> deps, std::shared_ptr<Clock> clock);

  // Starts the run as a task of the pool and returns once it is queued. The request's context and token are not
  // passed on.
  Status InstantTableDataClean(const Ctx& ctx, const std::string& token, const std::string& project,
                               const std::string& user_id, sql::QueryOption q) const;

  // The run itself, on the caller's thread. Both reads (live records, then archived ones) come before both
  // deletions; the caller's limit bounds each of them.
  void Run(const Ctx& ctx, const std::string& project, const std::string& user_id, sql::QueryOption q) const;

 private:
  // A caller who is neither root nor an administrator deletes only what he may both see and delete: `q` narrowed to
  // his reach over the table. False when the run ends (a failure is logged, or nothing is within his reach).
  bool NarrowToReach(const Ctx& ctx, const std::string& project, const std::string& user_id, const std::string& table,
                     sql::QueryOption& q) const;

  std::shared_ptr<const RunDeps> d_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace core::archive
