/*
 * Deletes the records of one table that match a filter and, on request, those of its archive twin.
 * A queued task peels the control keys off the filter, narrows what is left to the records the
 * caller may delete, collects the matching ids and deletes by those ids. Both id lists are read
 * before the first deletion, so a failed read leaves both tables as they were. Once the task is
 * queued, the outcome shows only in the log.
 */
#include "archive/clean_run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "entity/table.h"
#include "frame/log/log.h"
#include "frame/task/pool.h"
#include "schema/table_schema_store.h"
#include "tabledata/table_data_writer.h"
#include "tabledata/table_data_service.h"
#include "util/number_util.h"
#include "util/time_util.h"

namespace core::archive {
namespace {

constexpr std::chrono::hours kCleanRunRunLimit{1};
// A retention beyond this many days (about 2,700 years) selects the same records as this one does.
constexpr double kMaxDays = 1e6;

// Ids as text: a string id is taken as it is, a numeric 42 becomes "42". Rows with an absent or
// null id are skipped, so the list can be shorter than the page.
std::vector<std::string> Ids(const std::vector<Json>& records) {
  std::vector<std::string> ids;
  ids.reserve(records.size());
  for (const auto& r : records) {
    auto it = r.find("id");
    if (it == r.end() || it->is_null()) continue;
    ids.push_back(it->is_string() ? it->get<std::string>() : it->dump());
  }
  return ids;
}

}  // namespace

CleanRun::CleanRun(std::shared_ptr<const RunDeps> deps, std::shared_ptr<Clock> clock)
    : d_(std::move(deps)), clock_(RequireClock(std::move(clock), "archive::CleanRun")) {}

// The task captures a copy of this object, which keeps the dependencies and the clock alive after
// the caller's object is gone. The query sits behind a shared pointer because the lambda's own
// captures are const, and the task could not move it out otherwise.
Status CleanRun::InstantTableDataClean(const Ctx& ctx, const std::string& /*token*/, const std::string& project,
                                       const std::string& user_id, sql::QueryOption q) const {
  if (!d_->pool) return Fail(KindError(ErrorKind::kUnavailable, "任务池未配置"));
  auto option = std::make_shared<sql::QueryOption>(std::move(q));
  return d_->pool->Submit(
      ctx,
      [self = *this, project, user_id, option](const Ctx& run_ctx) {
        self.Run(run_ctx, project, user_id, std::move(*option));
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(kCleanRunRunLimit));
}

namespace {

// The control keys leave the filter; every other entry is a record condition. "table" names the table,
// "hasArchive" adds its twin, and "actionType" "retained" with "duration" (days) keeps the records younger than that
// (counted back from `now`). False when the run ends (a failure is logged).
bool TakeCleanControls(sql::QueryOption& q, const util::Time& now, std::string& table, bool& has_archive,
                       const log::Logger& log) {
  // A filter that is not an object becomes an empty one; no table is then named and the run ends
  // without deleting.
  if (!q.filter.is_object()) q.filter = Json::object();
  Json& f = q.filter;
  if (auto it = f.find("table"); it != f.end()) {
    if (it->is_string()) table = it->get<std::string>();
    f.erase(it);
  }
  if (auto it = f.find("hasArchive"); it != f.end()) {
    // Only a JSON true counts; the text "true" or the number 1 leaves the twin alone.
    has_archive = it->is_boolean() && it->get<bool>();
    f.erase(it);
  }
  if (auto it = f.find("actionType"); it != f.end()) {
    const bool retained = it->is_string() && it->get_ref<const std::string&>() == "retained";
    f.erase(it);
    auto duration = f.find("duration");
    if (retained && duration != f.end() && !duration->is_null()) {
      auto days = util::GetFloat(*duration);
      // NaN would pass through the clamp below unchanged, and its cast to an integer is undefined,
      // so non-finite values end the run here.
      if (days && !std::isfinite(*days)) days = Fail(Errorf("保留时长不是有限的数字"));
      if (!days) {
        log.Error("转换保留时长为数字失败:{}", days.error().Text());
        return false;
      }
      // Fractions drop toward zero: 7.9 days count as 7, and 2000000 is cut to 1000000.
      const auto n = static_cast<int64_t>(std::trunc(std::clamp(*days, -kMaxDays, kMaxDays)));
      const util::CivilFields at = now.Fields();
      // The cut keeps the current time of day: 30 days at 10:15:20 give 10:15:20 on the day 30
      // days back.
      const util::Time cut = util::GetFutureDayTimeSpecific(now, -n, at.hour, at.minute, at.second);
      // Replaces any creation time condition the caller sent. The comparison is strict, so a
      // record created exactly at the cut stays.
      f["createTime_default"] = Json{{"$lt", cut.Text()}};
    }
  }
  // Goes even when no retention applied, as it would otherwise be matched as a record condition.
  f.erase("duration");
  return true;
}

}  // namespace

// The narrowing must come before the query is serialized, since the reads pass the query both as
// text and as an object and the two have to agree.
void CleanRun::Run(const Ctx& ctx, const std::string& project, const std::string& user_id, sql::QueryOption q) const {
  auto log = log::WithContext(ctx);
  const util::Time now = util::Time::FromSys(clock_->Now());

  std::string table;
  bool has_archive = false;
  if (!TakeCleanControls(q, now, table, has_archive, log)) return;
  q.project = Json{{"id", 1}};
  if (table.empty()) return;
  if (!d_->tables || !d_->reads || !d_->writer) {
    log.Error("查询表记录信息失败:{}", "记录服务未配置");
    return;
  }
  if (!NarrowToReach(ctx, project, user_id, table, q)) return;

  std::string text;
  try {
    text = q.ToJson().dump();
  } catch (const std::exception& e) {
    log.Error("序列化查询参数失败:{}", e.what());
    return;
  }
  // Both reads carry the same conditions and limit; a limit of 100 goes to each in full and is not
  // shared between them.
  auto read = [&](const char* archive) {
    tabledata::InputParam in;
    in.project_id = project;
    in.user_id = user_id;
    in.table_id = table;
    in.query_string = text;
    in.query = std::make_shared<sql::QueryOption>(q);
    in.archive = archive;
    return d_->reads->Query(ctx, in);
  };
  auto live = read("");
  if (!live) {
    log.Error("查询表记录信息失败:{}", live.error().Text());
    return;
  }
  const std::vector<std::string> live_ids = Ids(live->records);
  // Only the ids are needed from here on, so the rows are dropped before the twin is read.
  live->records.clear();
  log.Debug("需删除的表记录长度:{}", live_ids.size());
  std::vector<std::string> archived_ids;
  if (has_archive) {
    auto archived = read("true");
    if (!archived) {
      log.Error("查询归档表记录信息失败:{}", archived.error().Text());
      return;
    }
    archived_ids = Ids(archived->records);
  }
  log.Debug("需删除的归档表记录长度:{}", archived_ids.size());
  if (live_ids.empty() && archived_ids.empty()) return;

  // The deletions go by the ids read above, so a record that starts to match later is not touched.
  // They are two separate calls: if the twin's fails, the live records are already gone.
  if (!live_ids.empty()) {
    sql::QueryOption dq;
    dq.filter = Json{{"id", live_ids}};
    if (auto n = d_->writer->DeleteMany(ctx, project, table, dq); !n) {
      log.Error("删除表记录失败: {}", n.error().Text());
      return;
    }
  }
  if (has_archive && !archived_ids.empty()) {
    sql::QueryOption dq;
    dq.filter = Json{{"id", archived_ids}};
    if (auto n = d_->writer->DeleteMany(ctx, project, table + std::string(kArchiveSuffix), dq); !n) {
      log.Error("删除归档表记录失败: {}", n.error().Text());
      return;
    }
  }
  log.Debug("删除归档表记录完成");
}

// False means the run should stop, either after a logged failure or because the caller can reach
// no record at all. The query changes only when a definition was found and some records are
// reachable.
bool CleanRun::NarrowToReach(const Ctx& ctx, const std::string& project, const std::string& user_id,
                             const std::string& table, sql::QueryOption& q) const {
  auto log = log::WithContext(ctx);
  // A caller who is neither root nor an administrator deletes only what he may both see and delete, in the table
  // and in its twin alike. A table without a definition is left to the record query, which names it.
  sql::QueryOption which;
  which.filter = Json{{"id", table}};
  which.project = Json{{"function", 1}, {"schema", 1}, {"permission", 1}};
  std::vector<entity::Table> rows;
  if (auto n = d_->tables->Query(ctx, project, which, rows); !n) {
    log.Error("查询表记录信息失败:{}", n.error().Text());
    return false;
  }
  if (!rows.empty()) {
    entity::TableSchema def;
    if (auto st = def.FromEntity(rows.front()); !st) {
      log.Error("查询表记录信息失败:{}", st.error().Text());
      return false;
    }
    auto reach = d_->writer->ReachableFilter(ctx, project, user_id, tabledata::kTriggerUser, def);
    if (!reach) {
      log.Error("查询表记录信息失败:{}", reach.error().Text());
      return false;
    }
    // Logs the same two zero counts that a run finding no records would log.
    if (reach->none) {
      log.Debug("需删除的表记录长度:{}", 0);
      log.Debug("需删除的归档表记录长度:{}", 0);
      return false;
    }
    reach->Narrow(q);
  }
  return true;
}

}  // namespace core::archive
