#include "oplog/cycle_store.h"

#include "entity/base.h"
#include "entity/dashboard.h"
#include "entity/dept.h"
#include "entity/flow.h"
#include "entity/log.h"
#include "entity/report.h"
#include "entity/table.h"
#include "entity/user.h"
#include "entity/warning.h"
#include "frame/log/log.h"
#include "frame/task/pool.h"
#include "oplog/log_store.h"
#include "oplog/row_read.h"
#include "sql/client.h"
#include "sql/move.h"
#include "sql/time_operands.h"
#include "util/checks.h"

namespace core::oplog {
namespace {

const sql::TableModel& CronModel() {
  static const sql::TableModel m = entity::CycleConfig::Model();
  return m;
}
const sql::TableModel& LogModel() {
  static const sql::TableModel m = entity::Log::Model();
  return m;
}
const sql::TableModel& ArchiveModel() {
  static const sql::TableModel m = entity::Log::ArchiveModel();
  return m;
}

constexpr std::string_view kCron = "cron";
constexpr std::string_view kLog = "log";
constexpr std::string_view kArchive = "log_archive";

// The texts inside a "createTime" condition, read as local times in the layout their shape names.
Status CreateTimeBounds(Json& filter) {
  if (!filter.is_object()) return Ok();
  auto it = filter.find("createTime");
  if (it == filter.end()) return Ok();
  if (auto st = sql::TimeOperandsToTimes(*it); !st) return Fail(Wrap400Err(st.error(), kCodeTimeParse));
  return Ok();
}

Result<entity::CycleConfig> FromRow(const Json& row) {
  entity::CycleConfig c;
  if (auto st = c.FromRow(row); !st) return Fail(st.error());
  return c;
}

}  // namespace

CycleStore::CycleStore(std::shared_ptr<sql::Client> db, std::shared_ptr<task::Pool> pool, ArchiveSizes sizes,
                       std::shared_ptr<const LogStore> logs)
    : db_(std::move(db)), pool_(std::move(pool)), logs_(std::move(logs)), sizes_(sizes) {}

CycleStore::~CycleStore() = default;

Status CycleStore::CheckName(const Ctx& ctx, std::string_view project, const std::string&, const std::string& name,
                             const std::string& task_type) const {
  if (util::HasSpecialCharacter(name)) return Fail(Errorf("配置名称存在特殊字符"));
  sql::QueryOption q;
  q.filter = Json{{"name", name}, {"task_type", task_type}};
  q.with_count = true;
  std::vector<sql::Row> rows;
  auto n = db_->FindFilter(ctx, project, kCron, q, sql::Dest(rows, &CronModel()));
  if (!n) return Fail(n.error());
  if (*n > 0) return Fail(Errorf(fmt::format("配置名称({})已存在，请重新定义", name)));
  return Ok();
}

Status CycleStore::CreateCron(const Ctx& ctx, std::string_view project, entity::CycleConfig* row) const {
  if (row == nullptr) return Fail(New400Response(kCodeCronEmpty, "定时任务配置为空"));
  if (row->id.empty()) row->id = entity::NewObjectId();
  auto n = db_->Save(ctx, project, kCron, sql::Item(row->ToRow(), &CronModel()));
  if (!n) return Fail(n.error());
  return Ok();
}

Result<CycleStore::Plans> CycleStore::QueryCron(const Ctx& ctx, std::string_view project,
                                                const sql::QueryOption* option) const {
  sql::QueryOption q = option ? *option : sql::QueryOption{};
  if (auto st = CreateTimeBounds(q.filter); !st) return Fail(st.error());
  if (!q.project.is_object() || q.project.empty()) {
    q.project = Json::object();
    for (const char* k :
         {"cycle", "cycle_type", "clean_archive", "time_config", "task_type", "types", "disabled", "duration"})
      q.project[k] = 1;
  } else if (q.project.contains("type")) {
    q.project["types"] = 1;
  }
  q.project["id"] = 1;
  q.project["name"] = 1;
  std::vector<sql::Row> rows;
  auto n = db_->FindFilter(ctx, project, kCron, q, sql::Dest(rows, &CronModel()));
  if (!n) return Fail(n.error());
  Plans out;
  out.count = *n;
  out.rows.reserve(rows.size());
  for (const auto& r : rows) {
    auto c = FromRow(r);
    if (!c) return Fail(c.error());
    out.rows.push_back(std::move(*c));
  }
  return out;
}

Result<entity::CycleConfig> CycleStore::GetCron(const Ctx& ctx, std::string_view project, const std::string& id,
                                                const std::string&) const {
  sql::Row found = Json::object();
  if (auto st = db_->FindByID(ctx, project, kCron, id, sql::Dest(found, &CronModel())); !st) return Fail(st.error());
  return FromRow(found);
}

Status CycleStore::UpdateCron(const Ctx& ctx, std::string_view project, const entity::CycleConfig& row) const {
  if (row.id.empty()) return Fail(New400Response(kCodeCronEmpty, "定时任务配置为空"));
  // The row's own update writes what is set; the scalars it holds at zero or false are written apart, since
  // the store's updates of a row type skip zero values and a plan switched back on must say so.
  sql::Row zeros = Json::object();
  if (row.disabled && !*row.disabled) zeros["disabled"] = false;
  if (row.clean_archive && !*row.clean_archive) zeros["clean_archive"] = false;
  if (row.cycle && *row.cycle == 0) zeros["cycle"] = 0;
  if (row.duration && *row.duration == 0) zeros["duration"] = 0;
  const sql::Row set = row.ToRow();
  return db_->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    auto n = tx.UpdateOne(ctx, project, kCron, sql::Item(set, &CronModel()));
    if (!n) return Fail(n.error());
    if (!zeros.empty()) {
      auto z = tx.Update(ctx, project, kCron, row.id, sql::Item(zeros));
      if (!z) return Fail(z.error());
    }
    return Ok();
  });
}

Status CycleStore::Replace(const Ctx& ctx, std::string_view project, const std::string& id,
                           entity::CycleConfig row) const {
  row.id = id;
  return UpdateCron(ctx, project, row);
}

Status CycleStore::DeleteCron(const Ctx& ctx, std::string_view project, const std::string& id) const {
  return db_->DeleteByID(ctx, project, kCron, id);
}

Status CycleStore::DeleteMany(const Ctx& ctx, std::string_view project, const sql::QueryOption& option) const {
  const Json& f = option.filter;
  std::vector<std::string> names;
  std::string task_type;
  bool bad = !f.is_object();
  if (!bad) {
    if (auto it = f.find("name"); it != f.end() && it->is_object()) {
      if (auto in = it->find("$in"); in != it->end() && in->is_array()) {
        for (const auto& e : *in) {
          if (!e.is_string())
            bad = true;
          else
            names.push_back(e.get<std::string>());
        }
      }
    }
    if (auto it = f.find("task_type"); it != f.end()) {
      if (it->is_string())
        task_type = it->get<std::string>();
      else
        bad = true;
    }
  }
  if (bad || names.empty() || task_type.empty()) return Fail(Errorf("删除参数错误"));
  return db_->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    auto n = tx.DeleteFilter(ctx, project, kCron, option);
    if (!n) return Fail(n.error());
    return Ok();
  });
}

Result<CleanCounts> CycleStore::CleanOnce(const Ctx& ctx, std::string_view project, bool clean_archive,
                                          const sql::QueryOption& option) const {
  sql::QueryOption only;
  only.filter = option.filter;
  // A clean-up of every type without an age limit empties the log; the store refuses a delete without a condition,
  // so it gets one every row meets.
  if (!only.filter.is_object() || only.filter.empty()) only.filter = Json{{"id", {{"$exists", true}}}};
  CleanCounts out;
  auto n = db_->DeleteFilter(ctx, project, kLog, only);
  if (!n) return Fail(n.error());
  out.log = *n;
  if (clean_archive) {
    auto a = db_->DeleteFilter(ctx, project, kArchive, only);
    if (!a) return Fail(a.error());
    out.archive = *a;
  }
  return out;
}

Result<int64_t> CycleStore::ArchiveOnce(std::string_view project, sql::QueryOption option) const {
  option.limit = sizes_.page;
  option.skip = 0;
  option.sort = sql::SortMap{{"time", -1}};
  option.with_count = true;
  option.without_body = true;
  // The count is the request's answer; it runs without the request's deadline so a slow count is still taken.
  const Ctx count_ctx = Ctx().WithProject(std::string(project)).WithModule("oplog");
  sql::QueryOption counting;
  counting.filter = option.filter;
  auto n = db_->Count(count_ctx, project, kLog, counting, &LogModel());
  if (!n) {
    log::Error("查询日志条数失败：{}", n.error().Text());
    return Fail(n.error());
  }
  const int64_t count = *n;
  {
    std::lock_guard lk(runs_mu_);
    ++runs_;
  }
  auto finish = [this] {
    {
      std::lock_guard lk(runs_mu_);
      --runs_;
    }
    runs_cv_.notify_all();
  };
  auto run = [this, p = std::string(project), option, count, finish](const Ctx& ctx) {
    ArchiveRun(ctx, p, option, count);
    finish();
  };
  if (!pool_) {
    run(count_ctx.WithTimeout(sizes_.deadline));
    return count;
  }
  auto st = pool_->Submit(count_ctx, run, sizes_.deadline);
  if (!st) {
    finish();
    log::Error("操作日志归档失败: {}", st.error().Text());
    return Fail(st.error());
  }
  return count;
}

void CycleStore::ArchiveRun(const Ctx& ctx, const std::string& project, sql::QueryOption option, int64_t count) const {
  option.with_count = false;
  option.without_body = false;
  // The ids alone: the move copies the rows inside the database and needs none of the objects they refer to.
  option.project = Json{{"id", 1}};
  const int64_t pages = count / sizes_.page + 1;
  for (int64_t p = 0; p < pages; ++p) {
    std::vector<sql::Row> rows;
    auto n = db_->FindFilter(ctx, project, kLog, option, sql::Dest(rows, &LogModel()));
    if (!n) {
      log::Error("获取日志失败: {}", n.error().Text());
      return;
    }
    if (rows.empty()) return;  // nothing is left to move: later pages would read the same nothing
    auto moved = MoveTx(ctx, project, rows);
    if (moved) continue;
    log::Error("归档日志失败: {}", moved.error().Text());
    if (!RepairArchive(ctx, project, moved.error())) return;
    if (auto again = ArchiveLogsTx(ctx, project, rows); !again) {
      log::Error("操作日志归档失败: {}", again.error().Text());
    }
  }
}

bool CycleStore::RepairArchive(const Ctx& ctx, const std::string& project, const Error& err) const {
  const std::string kind = db_->CheckErr(project, err).Text();
  auto update_table = [&] {
    if (auto st = db_->UpdateTable(ctx, project, kArchive, &ArchiveModel()); !st) {
      log::Error("更新表{}失败: {}", kArchive, st.error().Text());
      return false;
    }
    return true;
  };
  auto contains = [&](const Error& e) { return kind.find(e.Text()) != std::string::npos; };
  if (contains(sql::ErrDBNotExist())) {
    if (auto st = db_->CreateDB(Ctx(), project); !st) {
      log::Error("创建数据库{}失败: {}", project, st.error().Text());
      return false;
    }
    return update_table();
  }
  if (contains(sql::ErrTableNotExist()) || contains(sql::ErrUnknownColumn()) || contains(sql::ErrLackColumn())) {
    return update_table();
  }
  log::Error("操作日志归档失败: {}", kind);
  return true;
}

Status CycleStore::ArchiveLogsTx(const Ctx& ctx, std::string_view project, const std::vector<Json>& rows) const {
  if (auto st = MoveTx(ctx, project, rows); !st) {
    log::Error("归档日志失败: {}", st.error().Text());
    return Fail(Wrap400Err(st.error(), kCodeTxFailed));
  }
  return Ok();
}

Status CycleStore::MoveTx(const Ctx& ctx, std::string_view project, const std::vector<Json>& rows) const {
  if (rows.empty()) return Ok();
  static const std::vector<std::string> columns = sql::GetColumns(ArchiveModel());
  const size_t batch = static_cast<size_t>(sizes_.batch);
  // The rows are copied inside the database, every column as stored: the page read needs only their ids, and no
  // value travels through the process (a page of 50,000 whole entries would).
  return db_->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    for (size_t at = 0; at < rows.size(); at += batch) {
      const size_t end = std::min(rows.size(), at + batch);
      std::vector<std::string> ids;
      ids.reserve(end - at);
      for (size_t i = at; i < end; ++i) ids.push_back(rows[i].value("id", ""));
      auto n = sql::MoveRows(ctx, tx, project, kLog, kArchive, columns, ids);
      if (!n) return Fail(n.error());
    }
    return Ok();
  });
}

// ---- archived entries ----

namespace {

// A failure that the tolerant steps of the single read go on after: a read that found no row.
bool NoRecord(const Error& e) { return e.Text() == "record not found"; }

Error Missing(std::string what) { return KindError(ErrorKind::kUnavailable, std::move(what)); }

// A user as an archived entry shows it: never with the stored password or its history.
Result<entity::Ptr<entity::User>> ReadUser(const Ctx& ctx, sql::Client& db, std::string_view project,
                                           const std::string& id, int64_t code) {
  auto u = detail::FindRow<entity::User>(ctx, db, project, id);
  if (!u) return Fail(Wrap400Err(u.error(), code));
  (*u)->password.clear();
  (*u)->old_pwd_list.reset();
  return *u;
}

// A related row by id; any failure is the step's code.
template <class R>
Result<entity::Ptr<R>> ReadRelated(const Ctx& ctx, sql::Client& db, std::string_view project, const std::string& id,
                                   int64_t code) {
  auto r = detail::FindRow<R>(ctx, db, project, id);
  if (!r) return Fail(Wrap400Err(r.error(), code));
  return *r;
}

}  // namespace

const ListPolicy& CycleStore::ArchivePolicy() {
  static const ListPolicy p = [] {
    ListPolicy a;
    a.table = std::string(entity::Log::ArchiveTableName());
    a.user_code = kCodeSuperAdminDelete;
    a.confirm_user_code = kCodeArcConfirmUser;
    a.warning_code = kCodeArcWarning;
    a.flow_code = kCodeArcFlow;
    a.dashboard_code = kCodeArcDashboard;
    a.table_code = kCodeArcTable;
    a.dept_code = kCodeArcDepartment;
    a.only_deployed = false;
    a.report_fails = true;
    a.report_code = kCodeArcReport;
    return a;
  }();
  return p;
}

Result<entity::Log> CycleStore::GetArcLog(const Ctx& ctx, std::string_view project, const std::string& id) const {
  sql::Client& db = *db_;
  sql::Row found = Json::object();
  if (auto st = db.FindByID(ctx, project, kArchive, id, sql::Dest(found, &ArchiveModel())); !st) {
    return Fail(st.error());
  }
  entity::Log entry;
  if (!found.empty()) {
    if (auto st = entry.FromRow(found); !st) return Fail(st.error());
  }
  if (!entry.user_id.empty()) {
    auto u = ReadUser(ctx, db, project, entry.user_id, kCodeSuperAdminDelete);
    if (!u) return Fail(u.error());
    entry.user = *u;
  }
  if (!entry.table_id.empty()) {
    auto t = detail::FindRow<entity::Table>(ctx, db, project, entry.table_id);
    if (!t) {
      if (!NoRecord(t.error())) return Fail(Wrap400Err(t.error(), kCodeArcTable));
    } else {
      entry.table = *t;
    }
    entity::TableSchema def;
    if (entry.table) {
      if (auto st = def.FromEntity(*entry.table); !st && !NoRecord(st.error())) return Fail(st.error());
    }
    // A definition deleted since reads as an empty row: there is then no table to read the record from.
    if (!entry.table_data_id.empty() && !def.id.empty()) {
      sql::Row record = Json::object();
      auto read = db.FindByID(ctx, project, def.id, entry.table_data_id, sql::Dest(record));
      if (!read) {
        if (!NoRecord(read.error())) return Fail(read.error());
      } else {
        entry.table_data = std::move(record);
        const auto* departments = logs_ ? logs_->Deps().departments.get() : nullptr;
        if (departments == nullptr) return Fail(Wrap400Err(Missing("表记录部门查询未配置"), kCodeArcDepartment));
        auto ids = departments->QueryTableDataDept(ctx, project, def, entry.table_data_id);
        if (!ids) return Fail(Wrap400Err(ids.error(), kCodeArcDepartment));
        entry.department_ids = *ids;
        if (!ids->empty()) {
          static const sql::TableModel dept_model = entity::Dept::Model();
          sql::QueryOption q;
          q.filter = Json{{"id", *ids}};
          std::vector<sql::Row> rows;
          auto n = db.FindFilter(ctx, project, entity::Dept::TableName(), q, sql::Dest(rows, &dept_model));
          if (!n) {
            if (!NoRecord(n.error())) return Fail(Wrap400Err(n.error(), kCodeArcDepartment));
          } else {
            for (const auto& r : rows) {
              auto d = std::make_shared<entity::Dept>();
              if (auto st = d->FromRow(r); !st) return Fail(st.error());
              entry.department.push_back(std::move(d));
            }
          }
        }
      }
    }
  }
  if (!entry.confirm_user_id.empty()) {
    auto u = ReadUser(ctx, db, project, entry.confirm_user_id, kCodeArcConfirmUser);
    if (!u) return Fail(u.error());
    entry.confirm_user = *u;
  }
  // The warning of an archived entry is read from the project's own table, not from the warning service.
  if (!entry.warning_id.empty()) {
    auto w = ReadRelated<entity::Warning>(ctx, db, project, entry.warning_id, kCodeArcWarning);
    if (!w) return Fail(w.error());
    entry.warning = *w;
  }
  if (!entry.dashboard_id.empty()) {
    auto d = ReadRelated<entity::Dashboard>(ctx, db, project, entry.dashboard_id, kCodeArcDashboard);
    if (!d) return Fail(d.error());
    entry.dashboard = *d;
  }
  // The definition once more, without tolerance: the answer holds this read.
  if (!entry.table_id.empty()) {
    auto t = ReadRelated<entity::Table>(ctx, db, project, entry.table_id, kCodeArcTable);
    if (!t) return Fail(t.error());
    entry.table = *t;
  }
  if (!entry.event_id.empty()) {
    auto e = ReadRelated<entity::Event>(ctx, db, project, entry.event_id, kCodeArcEvent);
    if (!e) return Fail(e.error());
    entry.event = *e;
  }
  if (!entry.event_handler_id.empty()) {
    auto h = ReadRelated<entity::EventHandler>(ctx, db, project, entry.event_handler_id, kCodeArcEvent);
    if (!h) return Fail(h.error());
    entry.event_handler = *h;
  }
  if (!entry.report_id.empty()) {
    auto r = ReadRelated<entity::Report>(ctx, db, project, entry.report_id, kCodeArcReport);
    if (!r) return Fail(r.error());
    entry.report = *r;
  }
  return entry;
}

Result<LogPage> CycleStore::QueryArcLogs(const Ctx& ctx, std::string_view project, sql::QueryOption& option) const {
  if (!logs_) return Fail(Missing("操作日志存储未配置"));
  return logs_->List(ctx, project, option, ArchivePolicy());
}

Result<CycleStore::ArcGroups> CycleStore::QueryGroup(const Ctx& ctx, std::string_view project,
                                                     const sql::QueryOption& option) const {
  std::vector<sql::Row> rows;
  auto n = db_->FindFilter(ctx, project, kArchive, option, sql::Dest(rows));
  if (!n) return Fail(n.error());
  ArcGroups out;
  out.count = *n;
  out.entries.reserve(rows.size());
  for (auto& r : rows) {
    // Grouped columns come as stored: the documents of an entry as their JSON text.
    for (const char* doc : {"data", "oldData", "ext", "extra", "signatures"}) {
      auto it = r.find(doc);
      if (it == r.end() || !it->is_string()) continue;
      auto parsed = Json::parse(it->get_ref<const std::string&>(), nullptr, false);
      *it = parsed.is_discarded() ? Json() : std::move(parsed);
    }
    entity::LogSchema e;
    if (auto st = e.FromJson(r); !st) return Fail(st.error());
    out.entries.push_back(std::move(e));
  }
  return out;
}

namespace {

bool MissingTable(sql::Client& db, std::string_view project, const Error& e) {
  const Error kind = db.CheckErr(project, e);
  return sql::IsErr(kind, sql::ErrTableNotExist()) || sql::IsErr(kind, sql::ErrDBNotExist());
}

}  // namespace

Status CycleStore::DeleteArcLogByID(const Ctx& ctx, std::string_view project, const std::string& id) const {
  auto st =
      db_->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status { return tx.DeleteByID(ctx, project, kArchive, id); });
  if (!st && MissingTable(*db_, project, st.error())) return Ok();
  return st;
}

Status CycleStore::RestoreTx(const Ctx& ctx, std::string_view project, const std::string& id,
                             const Json& changes) const {
  static const std::vector<std::string> columns = sql::GetColumns(LogModel());
  auto move = [&]() -> Status {
    return db_->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
      auto n = sql::MoveRows(ctx, tx, project, kArchive, kLog, columns, {id});
      if (!n) return Fail(n.error());
      if (*n == 0) return Fail(KindError(ErrorKind::kNotFound, fmt::format("归档信息 {} 不存在", id)));
      if (changes.is_object() && !changes.empty()) {
        auto u = tx.Update(ctx, project, kLog, id, sql::Item(changes));
        if (!u) return Fail(u.error());
      }
      return Ok();
    });
  };
  auto st = move();
  if (st) return st;
  // A project whose log table is missing or narrower than its archive gets it made, and the move runs once more.
  const std::string kind = db_->CheckErr(project, st.error()).Text();
  auto has = [&](const Error& e) { return kind.find(e.Text()) != std::string::npos; };
  if (has(sql::ErrTableNotExist()) || has(sql::ErrUnknownColumn()) || has(sql::ErrLackColumn())) {
    if (auto up = db_->UpdateTable(ctx, project, kLog, &LogModel()); !up) return st;
    return move();
  }
  return st;
}

bool CycleStore::WaitArchives(std::chrono::milliseconds limit) const {
  std::unique_lock lk(runs_mu_);
  return runs_cv_.wait_for(lk, limit, [&] { return runs_ == 0; });
}

}  // namespace core::oplog
