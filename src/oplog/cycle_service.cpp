#include "oplog/cycle_service.h"

#include "entity/base.h"
#include "entity/log.h"
#include "entity/user.h"
#include "frame/log/log.h"
#include "oplog/cycle_store.h"
#include "oplog/log_service.h"
#include "oplog/log_store.h"
#include "sql/client.h"
#include "sql/value.h"
#include "util/checks.h"
#include "util/time_util.h"

namespace core::oplog {
namespace {

bool IsService(const std::string& request_type) { return request_type == "service"; }

// A fresh context for the work of a run: no deadline, the project and module for its log lines.
Ctx RunCtx(const std::string& project) { return Ctx().WithProject(project).WithModule("oplog"); }

// The validated selection of a plan (names or their exclusion); null when it selects every type.
Json SelectionOf(const entity::CycleConfigSchema& p) {
  if (p.type.empty() || (!p.type.is_array() && !p.type.is_object())) return nullptr;
  return p.type;
}

int YearOf(TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm.tm_year + 1900;
}

}  // namespace

CycleService::CycleService(CycleServiceDeps deps) : deps_(std::move(deps)) {
  deps_.clock = RequireClock(std::move(deps_.clock), "oplog::CycleService");
}

CycleService::~CycleService() {
  std::lock_guard lk(jobs_mu_);
  for (auto& [project, plans] : jobs_)
    for (auto& [id, rec] : plans)
      if (rec.job) deps_.scheduler->Remove(*rec.job);
  jobs_.clear();
}

// ---- plans ----

Status CycleService::typeDuplicationCheck(const Ctx& ctx, std::string_view project,
                                          entity::CycleConfigSchema& plan) const {
  auto stored = deps_.store->QueryCron(ctx, project, nullptr);
  if (!stored) return Fail(stored.error());
  if (auto st = plan.Validate(); !st) {
    if (st.error().IsResponse() && st.error().code == kCodeCycleInvalid) return st;
    return Fail(Wrap400Err(st.error(), kCodeCycleInvalid));
  }
  const Json mine = SelectionOf(plan);
  for (const auto& row : stored->rows) {
    entity::CycleConfigSchema other;
    other.FromEntity(row);
    if (auto st = other.Validate(); !st) {
      log::Error("项目 [{}] 周期任务配置 [{}] 无效: {}", project, other.name, st.error().Text());
      continue;
    }
    if (other.name == plan.name && other.task_type == plan.task_type) {
      if (other.id != plan.id) {
        return Fail(
            New400Response(kCodeCycleName, fmt::format("项目 [{}] 已存在名称为 [{}] 的定时任务", project, plan.name)));
      }
      continue;
    }
    if (mine.is_null() || mine != SelectionOf(other)) continue;
    if (other.task_type == plan.task_type) {
      return Fail(New400Response(kCodeCycleSameTypes, fmt::format("日志类型配置与 [{}] 完全重复", other.name)));
    }
    if (plan.IsTimeEqual(other)) {
      return Fail(
          New400Response(kCodeCycleSameAsOther, fmt::format("项目 [{}] 的清除任务与归档任务配置完全相同", project)));
    }
  }
  return Ok();
}

Status CycleService::Create(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                            const std::string& request_type, const std::string& user_id,
                            entity::CycleConfigSchema& plan) {
  if (plan.id.empty()) plan.id = entity::NewObjectId();
  if (auto st = deps_.store->CheckName(ctx, project, plan.id, plan.name, plan.task_type); !st) {
    return Fail(
        New400Response(kCodeCycleName, fmt::format("项目 [{}] 添加定时任务失败: {}", project, st.error().Text())));
  }
  if (auto st = typeDuplicationCheck(ctx, project, plan); !st) return st;
  plan.user = entity::UserInfo{user_id, remote_addr};
  entity::CycleConfig row = plan.ToEntity();
  if (auto st = deps_.store->CreateCron(ctx, project, &row); !st) return st;
  plan.id = row.id;
  if (auto st = updateCronJob(project, plan.id, plan); !st) return st;
  if (!IsService(request_type)) {
    const Json content = plan.ToJson();
    if (plan.task_type == entity::kTaskClean) {
      insertLog(ctx, project, remote_addr, user_id, "添加日志清除配置", "添加日志清除配置", "添加日志清除配置",
                &content, nullptr);
    } else if (plan.task_type == entity::kTaskArchive) {
      insertLog(ctx, project, remote_addr, user_id, "添加日志归档配置", "添加日志归档配置", "添加日志归档配置",
                &content, nullptr);
    }
  }
  return Ok();
}

Result<CycleService::PlanList> CycleService::Query(const Ctx& ctx, std::string_view project,
                                                   const sql::QueryOption* option) const {
  auto got = deps_.store->QueryCron(ctx, project, option);
  if (!got) return Fail(got.error());
  PlanList out;
  if (got->rows.empty()) return out;
  out.count = got->count;
  for (const auto& row : got->rows) {
    entity::CycleConfigSchema p;
    p.FromEntity(row);
    out.plans.push_back(std::move(p));
  }
  return out;
}

Result<entity::CycleConfigSchema> CycleService::QueryByName(const Ctx& ctx, std::string_view project,
                                                            const std::string& id, const std::string& task_type) const {
  auto row = deps_.store->GetCron(ctx, project, id, task_type);
  if (!row) return Fail(row.error());
  entity::CycleConfigSchema p;
  p.FromEntity(*row);
  return p;
}

Result<entity::CycleConfigSchema> CycleService::UpdateCron(const Ctx& ctx, std::string_view project,
                                                           const std::string& remote_addr,
                                                           const std::string& request_type, const std::string& user_id,
                                                           entity::CycleConfigSchema plan) {
  if (plan.name.empty() && plan.task_type.empty()) {
    return Fail(New400Response(kCodeCronEmpty, "配置名称或类型为空"));
  }
  if (util::HasSpecialCharacter(plan.name)) {
    return Fail(New400Response(kCodeCycleSpecial, fmt::format("名称存在特殊字符: {}", plan.name)));
  }
  plan.user = entity::UserInfo{user_id, remote_addr};
  entity::CycleConfig row = plan.ToEntity();
  auto stored = deps_.store->GetCron(ctx, project, plan.id, plan.task_type);
  if (!stored) return Fail(stored.error());
  row.id = stored->id;
  if (!stored->create_time.IsZero()) row.create_time = stored->create_time;
  if (!row.types) row.types = stored->types;
  if (!row.cycle_type) row.cycle_type = stored->cycle_type;
  if (row.task_type.empty()) row.task_type = stored->task_type;
  if (row.id.empty()) {
    // No plan has the id: the store would write nothing, and a job for no plan must not be made.
    return Fail(New400Response(kCodeTxFailed, "定时任务配置不存在"));
  }
  // The plan as it will be stored: the job is built from it before anything is written.
  entity::CycleConfig as_stored = row;
  if (as_stored.plan_name.empty()) as_stored.plan_name = stored->plan_name;
  entity::CycleConfigSchema scheduled;
  scheduled.FromEntity(as_stored);
  auto prepared = scheduleCronJob(std::string(project), scheduled);
  if (!prepared) {
    log::Error("更新项目 [{}] 定时任务 [{}] 错误: {}", project, as_stored.plan_name, prepared.error().Text());
    return Fail(prepared.error());
  }
  if (auto st = deps_.store->UpdateCron(ctx, project, row); !st) return Fail(Wrap400Err(st.error(), kCodeTxFailed));
  Install(std::string(project), as_stored.id, std::move(*prepared));
  if (!IsService(request_type)) {
    const Json content = row.ToRowJson();
    const Json old = stored->ToRowJson();
    const bool archive = plan.task_type == entity::kTaskArchive;
    const char* words = archive ? "更改日志归档配置" : "更改日志清除配置";
    insertLog(ctx, project, remote_addr, user_id, words, words, words, &content, &old);
  }
  plan.FromEntity(as_stored);
  return plan;
}

Status CycleService::DeleteByID(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                                const std::string& request_type, const std::string& user_id, const std::string& id,
                                const std::string& task_type) {
  if (auto st = deps_.store->DeleteCron(ctx, project, id); !st) return st;
  CronJob rec;
  rec.project_id = std::string(project);
  rec.config.id = id;
  replaceJob(std::move(rec), id);
  if (!IsService(request_type)) {
    const char* words = task_type == entity::kTaskArchive ? "删除日志归档配置" : "删除日志清除配置";
    insertLog(ctx, project, remote_addr, user_id, words, words, words, nullptr, nullptr);
  }
  return Ok();
}

Status CycleService::DeleteMany(const Ctx& ctx, std::string_view project, const std::string&, const std::string&,
                                const std::string&, const sql::QueryOption& option) {
  return deps_.store->DeleteMany(ctx, project, option);
}

void CycleService::insertLog(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                             const std::string& user_id, const std::string& message, const std::string& type,
                             const std::string& description, const Json* content, const Json* old_content) const {
  if (!deps_.log) return;
  entity::LogSchema entry;
  if (content != nullptr && !content->is_object()) return;
  if (old_content != nullptr && !old_content->is_object()) return;
  entry.data = content ? *content : Json::object();
  entry.old_data = old_content ? *old_content : Json::object();
  entry.id = entity::NewObjectId();
  entry.remote_addr = remote_addr;
  entry.type = type;
  entry.message = message;
  entry.diff = description;
  entry.user = std::make_shared<entity::UserSchema>();
  entry.user->id = user_id;
  if (auto st = deps_.log->Create(ctx, project, "", deps_.root_user, entry); !st) {
    log::Warn("写入日志管理操作日志失败: {}", st.error().Text());
  }
}

// ---- one-shot runs ----

Result<std::string> CycleService::ExecOneTime(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                                              const std::string& request_type, const std::string& user_id,
                                              entity::OnetimeConfig request) const {
  if (request.task_type == entity::kTaskArchive) request.action_type = "between";
  sql::QueryOption q;
  q.filter = Json::object();
  if (request.action_type == "between") {
    util::Time start = request.time.GetStartTime();
    util::Time end = request.time.GetEndTime();
    if (start.IsZero() && end.IsZero()) {
      return Fail(New400Response(kCodeOnceRefused, "起始时间和终止时间不能同时为空"));
    }
    // An absent bound is the zero time: a single bound selects everything up to it.
    if (start > end) std::swap(start, end);
    q.filter["time"] = Json{{"$gte", sql::TimeValue(start.SysTime())}, {"$lte", sql::TimeValue(end.SysTime())}};
  } else if (request.action_type == "retained") {
    if (request.duration > 0) {
      const util::Time now = util::Time::FromSys(deps_.clock->Now());
      q.filter["time"] = Json{{"$lte", sql::TimeValue(now.AddSeconds(-request.duration * 24 * 3600).SysTime())}};
    }
  } else {
    return Fail(New400Response(kCodeOnceRefused, fmt::format("未知的操作类型: {}", request.action_type)));
  }
  auto types = entity::GetTypes(request.type);
  if (!types) return Fail(New400Response(kCodeOnceRefused, types.error().Text()));
  types->SortAndTrimEmpty();
  if (!types->empty()) q.filter["type"] = types->Selection();
  q.with_count = true;
  q.without_body = false;
  q.project = Json::object();

  int64_t n = 0, a = 0;
  if (request.task_type == entity::kTaskClean) {
    auto counts = deps_.store->CleanOnce(ctx, project, request.clean_archive, q);
    if (!counts) return Fail(counts.error());
    n = counts->log;
    a = counts->archive;
  } else {
    auto count = deps_.store->ArchiveOnce(project, std::move(q));
    if (!count) return Fail(count.error());
    n = *count;
  }
  const auto text = request.GenerateLog(n, a);
  if (!IsService(request_type)) {
    insertLog(ctx, project, remote_addr, user_id, text.message, text.type, text.diff, nullptr, nullptr);
  }
  return text.diff;
}

// ---- archived entries ----

namespace {

Error NoReads() { return KindError(ErrorKind::kUnavailable, "操作日志读取未配置"); }

RewriteSwitches ArchiveSwitches() {
  RewriteSwitches s;
  s.text_search = false;
  s.distinct = false;
  s.drop_log_obj = false;
  s.empty_without_selectors = true;
  s.table = std::string(entity::Log::ArchiveTableName());
  return s;
}

}  // namespace

Result<std::optional<entity::Log>> CycleService::Visible(const Ctx& ctx, std::string_view project,
                                                         const std::string& user_id, const std::string& id) const {
  if (!deps_.reads) return Fail(NoReads());
  auto seen = deps_.reads->MaySee(ctx, project, user_id, id, entity::Log::ArchiveTableName(), true);
  if (!seen) return Fail(seen.error());
  if (!*seen) return std::optional<entity::Log>();
  auto entry = deps_.store->GetArcLog(ctx, project, id);
  if (!entry) return Fail(entry.error());
  if (entry->id.empty()) return std::optional<entity::Log>();
  return std::optional<entity::Log>(std::move(*entry));
}

Result<Json> CycleService::Get(const Ctx& ctx, std::string_view project, const std::string& user_id,
                               const std::string& id) const {
  auto visible = Visible(ctx, project, user_id, id);
  if (!visible) return Fail(visible.error());
  const std::optional<entity::Log> entry = std::move(*visible);
  if (!entry) return Json::object();
  entity::LogSchema form;
  if (auto st = form.FromEntity(&*entry); !st) return Fail(st.error());
  return form.ToJson();
}

Result<LogList> CycleService::QueryArcLogs(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                           sql::QueryOption& option) const {
  if (!deps_.reads) return Fail(NoReads());
  auto kept = deps_.reads->Rewrite(ctx, project, user_id, option, ArchiveSwitches());
  if (!kept) return Fail(kept.error());
  LogList out;
  if (!*kept) return out;
  if (option.Groups()) {
    auto groups = deps_.store->QueryGroup(ctx, project, option);
    if (!groups) return Fail(groups.error());
    out.total = groups->count;
    for (const auto& e : groups->entries) out.items.push_back(e.ToJson());
    return out;
  }
  auto page = deps_.store->QueryArcLogs(ctx, project, option);
  if (!page) {
    const Error& cause = page.error();
    return Fail(WithKind(Errorf(fmt::format("根据过滤器查询日志数据失败:{}", cause.Text())), KindOf(cause)));
  }
  out.total = page->count;
  auto forms = LogService::Forms(*page, option.project);
  if (!forms) return Fail(forms.error());
  out.items = std::move(*forms);
  return out;
}

Status CycleService::RestoreLogByID(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                    const std::string& id) const {
  auto visible = Visible(ctx, project, user_id, id);
  if (!visible) return Fail(visible.error());
  const std::optional<entity::Log> entry = std::move(*visible);
  if (!entry) return Fail(Errorf(fmt::format("根据ID：[{}] 获取到的归档信息为空", id)));
  const entity::Log& archived = *entry;
  // The log's completion and rules decide as for a new entry: the maximum and the save rule may keep it out, and
  // its level is that of its type.
  entity::LogSchema form;
  if (auto st = form.FromEntity(&archived); !st) return Fail(st.error());
  auto got = deps_.reads->Admit(ctx, project, "", deps_.root_user, form);
  if (!got) {
    log::Error("恢复归档信息错误: {}", got.error().Text());
    return Fail(got.error());
  }
  const std::optional<entity::Log> admitted = std::move(*got);
  if (!admitted) {
    // Taken out of the archive it would be nowhere: it stays where it is.
    log::Error("恢复归档信息错误: {}", "日志未写入");
    return Fail(Errorf("恢复归档信息错误: 日志未写入"));
  }
  // The entry moves with its columns as stored; completion adds what a column lacks and the level follows the type.
  const Json stored = archived.ToRow();
  const Json completed = admitted->ToRow();
  Json changes = Json::object();
  auto blank = [](const Json& v) { return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()); };
  for (const auto& [column, value] : completed.items()) {
    if (column == "id" || blank(value)) continue;
    auto it = stored.find(column);
    if (it == stored.end() || blank(*it)) changes[column] = value;
  }
  const std::string level = admitted->level.value_or("");
  if (archived.level.value_or("") != level) changes["level"] = level;
  if (auto st = deps_.store->RestoreTx(ctx, project, archived.id, changes); !st) {
    log::Error("恢复归档信息错误: {}", st.error().Text());
    if (Is(st.error(), ErrorKind::kNotFound)) {
      return Fail(Errorf(fmt::format("根据ID：[{}] 获取到的归档信息为空", id)));
    }
    return Fail(st.error());
  }
  return Ok();
}

Status CycleService::DeleteArcLogByID(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                      const std::string& id) const {
  if (!deps_.reads) return Fail(NoReads());
  auto seen = deps_.reads->MaySee(ctx, project, user_id, id, entity::Log::ArchiveTableName(), true);
  if (!seen) return Fail(seen.error());
  if (!*seen) {
    // Hidden entries stay; an id without entry is deleted by nobody and answers as deleted.
    static const sql::TableModel model = entity::Log::ArchiveModel();
    sql::QueryOption q;
    q.filter = Json{{"id", id}};
    auto n = deps_.store->DB().Count(ctx, project, entity::Log::ArchiveTableName(), q, &model);
    if (!n) return Fail(n.error());
    if (*n > 0) return Fail(errs::NoPerm());
    return Ok();
  }
  return deps_.store->DeleteArcLogByID(ctx, project, id);
}

// ---- the scheduler ----

std::function<void()> CycleService::Start() {
  {
    std::lock_guard lk(jobs_mu_);
    stopped_ = false;
  }
  resumeAllTasks();
  return [this] {
    std::lock_guard lk(jobs_mu_);
    stopped_ = true;
    for (auto& [project, plans] : jobs_)
      for (auto& [id, rec] : plans)
        if (rec.job) {
          deps_.scheduler->Remove(*rec.job);
          rec.job.reset();
        }
  };
}

void CycleService::resumeAllTasks() {
  log::Info("启动时恢复所有项目的日志管理任务");
  // The projects that hold plan tables; a project not registered yet (the default run's "default" before its first
  // registration) has none to resume and is not asked. Without a lister the deployment is the project "default".
  std::vector<std::string> projects;
  if (deps_.projects) {
    auto got = deps_.projects(RunCtx("default"));
    if (!got) {
      log::Error("启动时读取项目列表失败: {}", got.error().Text());
      return;
    }
    projects = std::move(*got);
  } else {
    projects.push_back("default");
  }
  for (const auto& p : projects) resumeTask(p);
}

void CycleService::resumeTask(const std::string& project) {
  auto rows = deps_.store->QueryCron(RunCtx(project), project, nullptr);
  if (!rows) {
    log::Info("启动时获取项目 [{}] 定时日志管理任务配置失败: {}", project, rows.error().Text());
    return;
  }
  for (const auto& row : rows->rows) {
    entity::CycleConfigSchema plan;
    plan.FromEntity(row);
    if (auto st = updateCronJob(project, plan.id, plan); !st) {
      log::Info("启动时恢复项目 [{}] 定时日志管理任务失败: {}", project, st.error().Text());
      continue;
    }
    log::Debug("启动时恢复项目 [{}] 定时日志管理任务成功", project);
  }
}

Result<CycleService::Prepared> CycleService::scheduleCronJob(const std::string& project,
                                                             entity::CycleConfigSchema plan) const {
  if (auto st = plan.Validate(); !st) {
    return Fail(New400Response(kCodeCycleInvalid, "定时清除任务配置不合规:" + st.error().Text()));
  }
  const int n = static_cast<int>(std::min<int64_t>(plan.cycle, 1 << 20));
  const std::string& hms = plan.time_config.hms;
  const TimePoint now = deps_.clock->Now();
  Prepared out;
  auto refused = [](const Error& e) {
    return Fail(New400Response(kCodeCycleSchedule, fmt::format("设置定时任务失败: {}", e.Text())));
  };
  // Every cycle type reads its time of day the same way; a yearly plan takes fixed positions of it.
  if (plan.cycle_type == "day" || plan.cycle_type == "week" || plan.cycle_type == "month" ||
      plan.cycle_type == "year") {
    if (!entity::ParseHms(hms)) return refused(Errorf(fmt::format("时间格式错误, 应为hh:mm:ss: {}", hms)));
  }
  Result<std::unique_ptr<cron::Schedule>> schedule = Fail(Errorf(""));
  if (plan.cycle_type == "day") {
    schedule = cron::EveryDays(n, hms, now);
  } else if (plan.cycle_type == "week") {
    schedule = cron::EveryWeeks(n, plan.time_config.weekday_number, hms, now);
  } else if (plan.cycle_type == "month") {
    schedule = cron::EveryMonths(n, static_cast<int>(plan.time_config.day), hms, now);
  } else if (plan.cycle_type == "year") {
    auto exp = plan.time_config.toCronExp("year");
    if (!exp) return refused(exp.error());
    schedule = cron::Parse(*exp);
  } else {
    return Fail(New400Response(kCodeCycleType, fmt::format("不支持的周期类型: {}", plan.cycle_type)));
  }
  if (!schedule) return refused(schedule.error());
  out.schedule = std::move(*schedule);
  out.plan = plan;
  // A scheduled run has nobody to answer: its failure goes to the log.
  auto report = [project, plan](const Result<int64_t>& r) {
    if (!r) log::Error("项目 [{}] 定时任务 [{}] 执行失败: {}", project, plan.name, r.error().Text());
  };
  if (plan.cycle_type == "year") {
    const int year = YearOf(now);
    out.run = [this, project, year, n = plan.cycle, plan, report] {
      report(cleanAllLogsByYear(project, year, n, plan));
    };
  } else {
    out.run = [this, project, plan, report] { report(clearAllLogs(project, plan)); };
  }
  return out;
}

void CycleService::Install(const std::string& project, const std::string& plan_id, Prepared prepared) {
  std::lock_guard lk(jobs_mu_);
  auto& plans = jobs_[project];
  if (auto it = plans.find(plan_id); it != plans.end() && it->second.job) {
    log::Info("删除项目 [{}] 原始定时任务，plan={}", project, plan_id);
    deps_.scheduler->Remove(*it->second.job);
    it->second.job.reset();
  }
  CronJob rec;
  rec.config = prepared.plan;
  rec.project_id = project;
  if (!stopped_) {
    // Without the house scheduler (tools and tests) one of its own is made, only once a plan needs it.
    if (!deps_.scheduler) deps_.scheduler = std::make_shared<cron::Scheduler>(deps_.clock);
    auto id = deps_.scheduler->Add(std::move(prepared.schedule), std::move(prepared.run));
    if (id) rec.job = *id;
  }
  log::Info("已更新项目 [{}] 定时任务, 配置: {}", project, rec.config.ToJson().dump());
  plans[plan_id] = std::move(rec);
}

Status CycleService::updateCronJob(std::string_view project, const std::string& plan_id,
                                   const entity::CycleConfigSchema& plan) {
  auto prepared = scheduleCronJob(std::string(project), plan);
  if (!prepared) return Fail(prepared.error());
  Install(std::string(project), plan_id, std::move(*prepared));
  return Ok();
}

void CycleService::replaceJob(CronJob record, const std::string& plan_id) {
  std::lock_guard lk(jobs_mu_);
  auto pit = jobs_.find(record.project_id);
  if (pit == jobs_.end()) {
    if (!record.job) return;
    jobs_[record.project_id][plan_id] = std::move(record);
    return;
  }
  auto& plans = pit->second;
  if (auto it = plans.find(plan_id); it != plans.end() && it->second.job) {
    log::Info("删除项目 [{}] 原始定时任务，plan={}", record.project_id, plan_id);
    deps_.scheduler->Remove(*it->second.job);
    it->second.job.reset();
  }
  if (!record.job) return;
  log::Info("已更新项目 [{}] 定时任务, 配置: {}", record.project_id, record.config.ToJson().dump());
  plans[plan_id] = std::move(record);
}

bool CycleService::shouldExecute(const std::string& project, const std::string& plan_id) const {
  auto row = deps_.store->GetCron(RunCtx(project), project, plan_id, "");
  if (!row || row->id.empty()) {
    log::Warn("执行清除: 检查配置出错: project={}, id={}, msg={}", project, plan_id,
              row ? std::string() : row.error().Text());
    return false;
  }
  const bool run = !row->disabled.value_or(false);
  log::Debug("项目[{}]的计划[{}]是否执行: {}", project, row->plan_name, run);
  return run;
}

Result<int64_t> CycleService::clearAllLogs(const std::string& project, const entity::CycleConfigSchema& plan) const {
  if (!shouldExecute(project, plan.id)) return 0;
  const Ctx ctx = RunCtx(project);
  sql::QueryOption q = plan.ToQuery(util::Time::FromSys(deps_.clock->Now()));
  int64_t n = 0, a = 0;
  if (plan.task_type == entity::kTaskClean) {
    auto counts = deps_.store->CleanOnce(ctx, project, plan.clean_archive, q);
    if (!counts) return Fail(counts.error());
    n = counts->log;
    a = counts->archive;
  } else {
    auto count = deps_.store->ArchiveOnce(project, std::move(q));
    if (!count) return Fail(count.error());
    n = *count;
  }
  const auto text = plan.GenerateArcLog(n, a);
  const std::string user = plan.user && !plan.user->user.empty() ? plan.user->user : "admin";
  insertLog(ctx, project, "", user, text.message, text.type, text.diff, nullptr, nullptr);
  return n;
}

Result<int64_t> CycleService::cleanAllLogsByYear(const std::string& project, int year, int64_t n,
                                                 const entity::CycleConfigSchema& plan) const {
  const int now = YearOf(deps_.clock->Now());
  if (n > 0 && (now - year) % n > 0) return 0;
  return clearAllLogs(project, plan);
}

std::optional<CronJob> CycleService::JobOf(const std::string& project, const std::string& plan_id) const {
  std::lock_guard lk(jobs_mu_);
  auto p = jobs_.find(project);
  if (p == jobs_.end()) return std::nullopt;
  auto it = p->second.find(plan_id);
  if (it == p->second.end()) return std::nullopt;
  CronJob out;
  out.job = it->second.job;
  out.config = it->second.config;
  out.project_id = it->second.project_id;
  return out;
}

}  // namespace core::oplog
