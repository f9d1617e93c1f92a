/*
 * Completes log entries, applies the project's quota, level and save rule to them, and hands them
 * to the store. Create and CreateStored both go through Write, which fills the blanks, has Rules
 * turn the entry into a row, and then stores it; Admit runs the same checks without storing. When
 * a write fails, the two log tables are migrated and the write is tried once more, at most once
 * per project for the life of the service. That per-project memory is state shared between calls
 * and is guarded by a mutex. Update, Replace and Delete work on existing entries by id and skip
 * the rules.
 */
#include "oplog/log_service.h"

#include "entity/base.h"
#include "entity/table.h"
#include "entity/user.h"
#include "frame/log/log.h"
#include "oplog/log_rules.h"
#include "oplog/log_store.h"
#include "sql/client.h"
#include "sql/value.h"
#include "user/caller_admin.h"

namespace core::oplog {
namespace {

// The old name of the system-variable file import and export, still sent by older pages.
constexpr std::string_view kOldDictName = "数据字典";
constexpr std::string_view kNewDictName = "系统变量JSON文件";

// Changes the first occurrence only and leaves a text without `from` as it is. A message "导入数据字典"
// becomes "导入系统变量JSON文件".
void ReplaceFirst(std::string& s, std::string_view from, std::string_view to) {
  auto pos = s.find(from);
  if (pos != std::string::npos) s.replace(pos, from.size(), to);
}

const sql::TableModel& LogModel() {
  static const sql::TableModel m = entity::Log::Model();
  return m;
}

}  // namespace

LogService::LogService(std::shared_ptr<const LogStore> store, std::shared_ptr<Clock> clock, LogReadDeps reads)
    : store_(std::move(store)), clock_(RequireClock(std::move(clock), "oplog::LogService")), reads_(std::move(reads)) {
  // The caller view is built from the store's database, so a null store must skip this step and
  // leaves `reads_.callers` as it was passed in.
  if (store_) reads_.callers = user::CallerViewOr(reads_.callers, store_->Deps().db, reads_.caches, reads_.root_user);
}

// Fills only what the caller left empty and changes `entry` in place, so the caller sees the id
// and names that were chosen. A second attempt at the same write therefore keeps the id of the
// first.
void LogService::Complete(const std::string& remote_addr, const std::string& user_id, entity::LogSchema& entry) {
  if (entry.id.empty()) entry.id = entity::NewObjectId();
  // One missing search name is enough to overwrite both, even if the other was given.
  if (entry.data_tmp_name.empty() || entry.obj_tmp_name.empty()) {
    std::string name;
    auto text_name = [](const Json& doc) -> const Json* {
      if (!doc.is_object()) return nullptr;
      auto it = doc.find("name");
      return it != doc.end() && it->is_string() ? &*it : nullptr;
    };
    if (const Json* n = text_name(entry.old_data)) name = n->get<std::string>();
    // Read after `old_data` so that the new name wins. With old name "A" and new name "B" both
    // search names become "B"; a deletion that carries only `old_data` keeps "A".
    if (const Json* n = text_name(entry.data)) name = n->get<std::string>();
    entry.data_tmp_name = name;
    entry.obj_tmp_name = name;
  }
  // A user object without an id is replaced as a whole, which drops its other fields.
  if (!entry.user || entry.user->id.empty()) {
    entry.user = std::make_shared<entity::UserSchema>();
    entry.user->id = user_id;
  }
  // Must come before the renaming below, so that a message taken from the type is renamed too.
  if (entry.message.empty()) entry.message = entry.type;
  if (entry.remote_addr.empty()) entry.remote_addr = remote_addr;
  ReplaceFirst(entry.message, kOldDictName, kNewDictName);
  ReplaceFirst(entry.type, kOldDictName, kNewDictName);
}

namespace {

// An entry that cannot be stored leaves an action without its audit trail: say which one, loudly.
void ReportUnstored(const Ctx& ctx, std::string_view project, const entity::LogSchema& entry, const Error& e) {
  auto id_of = [](const auto& p) { return p ? p->id : std::string(); };
  log::WithContext(ctx).Error("操作日志存储失败: 项目 {} 类型 {} 日志 {} 用户 {} 操作用户 {} 表 {}: {}", project,
                              entry.type, entry.id, id_of(entry.user), id_of(entry.userops), id_of(entry.table),
                              e.Text());
}

}  // namespace

// True only for the first call per project, which tells the caller that a retry is worthwhile.
// Later calls return false and their error stands.
bool LogService::WidenOnce(const Ctx& ctx, std::string_view project) const {
  {
    // The lock covers just the set, not the migration. A second writer that fails while the
    // migration runs does not wait for it and gets false.
    std::lock_guard lock(widen_mu_);
    if (!widened_.emplace(project).second) return false;
  }
  static const sql::TableModel kArchive = entity::Log::ArchiveModel();
  for (auto [table, model] : {std::pair{entity::Log::TableName(), &LogModel()},
                              std::pair{entity::Log::ArchiveTableName(), &kArchive}}) {
    // A failed migration is only logged: the other table is still tried, and the retried write
    // shows whether the entry can be stored.
    if (auto st = store_->DB().UpdateTable(ctx, project, table, model); !st) {
      log::WithContext(ctx).Warn("操作日志表 {} 迁移失败: {}", table, st.error().Text());
    }
  }
  return true;
}

Status LogService::Create(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                          const std::string& user_id, entity::LogSchema& entry) const {
  auto st = Write(ctx, project, remote_addr, user_id, entry, nullptr, nullptr);
  if (!st && WidenOnce(ctx, project)) st = Write(ctx, project, remote_addr, user_id, entry, nullptr, nullptr);
  if (!st) ReportUnstored(ctx, project, entry, st.error());
  return st;
}

// An empty result is not a failure: the quota was reached, the save rule switches the type off, or
// the stored entry could not be read back. An error means that the write itself failed.
Result<std::optional<entity::Log>> LogService::CreateStored(const Ctx& ctx, std::string_view project,
                                                            const std::string& remote_addr,
                                                            const std::string& user_id,
                                                            entity::LogSchema& entry) const {
  entity::Log written;
  bool stored = false;
  auto st = Write(ctx, project, remote_addr, user_id, entry, &written, &stored);
  if (!st && WidenOnce(ctx, project)) st = Write(ctx, project, remote_addr, user_id, entry, &written, &stored);
  if (!st) {
    ReportUnstored(ctx, project, entry, st.error());
    return Fail(st.error());
  }
  if (!stored) return std::optional<entity::Log>();
  auto read = store_->AsStored(ctx, project, written);
  if (!read) {
    // The entry is already in the table here, so returning an error would wrongly report it as
    // unstored.
    log::WithContext(ctx).Debug("操作日志 {} 读取失败,{}", entry.id, read.error().Text());
    return std::optional<entity::Log>();
  }
  return std::optional<entity::Log>(std::move(*read));
}

// Ok does not mean stored: an entry over the quota or of a switched-off type also returns Ok.
// Callers that need the difference pass `stored`, which must start as false because the early
// returns leave it untouched.
Status LogService::Write(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                         const std::string& user_id, entity::LogSchema& entry, entity::Log* written,
                         bool* stored) const {
  Complete(remote_addr, user_id, entry);
  if (!store_->HasSettings()) {
    // Without the settings store the rules read the row themselves; the store then refuses the entry.
    auto at_max = CheckIsMaxLog(ctx, project, store_->DB());
    if (!at_max) return Fail(at_max.error());
    if (*at_max) {
      log::Debug("项目 {} 到达最大日志条数限制，不记录日志", project);
      return Ok();
    }
    auto level = GetLogLevelByType(ctx, project, entry.type, store_->DB());
    if (!level) return Fail(level.error());
    entry.level = *level;
    auto row = entry.ToEntity();
    if (!row) return Fail(row.error());
    return store_->Create(ctx, project, &*row);
  }
  auto got = Rules(ctx, project, entry);
  if (!got) return Fail(got.error());
  std::optional<Ruled> ruled = std::move(*got);
  if (!ruled) return Ok();
  entity::Log& row = ruled->row;
  if (written != nullptr && !row.time) {
    // The creation time the store would fill in, in its own words (the local clock to the second): the caller
    // then holds the time as it is stored.
    auto now = entity::ParseLocal(sql::NowText(*clock_));
    if (!now) return Fail(now.error());
    row.time = *now;
  }
  // The save rule is applied here, from the rules already decoded; the store is handed no settings row to read it
  // from again.
  if (!ruled->rules->Stores(row.type)) {
    if (written != nullptr) *written = std::move(row);
    return Ok();
  }
  auto st = store_->Create(ctx, project, &row, nullptr, stored);
  // Moved out only after the store has finished with the row; on failure `written` stays as it
  // was.
  if (st && written != nullptr) *written = std::move(row);
  return st;
}

// Empty when the quota is reached. The save rule is not tested here; the decoded rules travel with
// the row so that Write and Admit can ask them.
Result<std::optional<LogService::Ruled>> LogService::Rules(const Ctx& ctx, std::string_view project,
                                                           entity::LogSchema& entry) const {
  // One read of the project's settings serves the quota, the level and the save rule.
  auto settings = store_->Settings(ctx, project);
  if (!settings) return Fail(settings.error());
  auto rules = LogRulesOf(*settings);
  if (!rules) return Fail(rules.error());
  // Points into the object held by `rules`, so it must not be used once `rules` is moved into the
  // result.
  const entity::LogInSetting* block = &(*rules)->block;
  auto at_max = IsMaxLog(ctx, project, store_->DB(), *block);
  if (!at_max) return Fail(at_max.error());
  // With a maximum of 1000, the entry is refused when 1000 are stored and passes at 999; a maximum
  // of 0 sets no limit.
  if (*at_max) {
    log::Debug("项目 {} 到达最大日志条数限制，不记录日志", project);
    return std::optional<Ruled>();
  }
  // Replaces any level the caller sent, and must precede ToEntity for the row to carry it.
  entry.level = block->LevelOf(entry.type);
  auto row = entry.ToEntity();
  if (!row) return Fail(row.error());
  return std::optional<Ruled>(Ruled{std::move(*row), std::move(*rules)});
}

// Returns the row ready to be stored, or empty when the quota or save rule excludes it. Unlike
// Write it needs the settings store, and it does not fill in a missing time.
Result<std::optional<entity::Log>> LogService::Admit(const Ctx& ctx, std::string_view project,
                                                     const std::string& remote_addr, const std::string& user_id,
                                                     entity::LogSchema& entry) const {
  Complete(remote_addr, user_id, entry);
  if (!store_->HasSettings()) return Fail(KindError(ErrorKind::kUnavailable, "设置存储未配置"));
  auto got = Rules(ctx, project, entry);
  if (!got) return Fail(got.error());
  std::optional<Ruled> ruled = std::move(*got);
  if (!ruled || !ruled->rules->Stores(ruled->row.type)) {
    return std::optional<entity::Log>();
  }
  return std::optional<entity::Log>(std::move(ruled->row));
}

Status LogService::Update(const Ctx& ctx, std::string_view project, const std::string& id,
                          const entity::LogSchema& entry) const {
  entity::LogSchema copy = entry;
  // The `id` argument overrides the one inside the entry; working on a copy leaves the caller's
  // entry unchanged.
  copy.id = id;
  auto row = copy.ToEntity();
  if (!row) return Fail(row.error());
  auto n = store_->DB().UpdateModel(ctx, project, entity::Log::TableName(), sql::Item(row->ToRow(), &LogModel()));
  if (!n) return Fail(n.error());
  return Ok();
}

Status LogService::Replace(const Ctx& ctx, std::string_view project, const std::string& id,
                           const entity::LogSchema& entry) const {
  entity::LogSchema copy = entry;
  copy.id = id;
  auto stored = store_->Get(ctx, project, id);
  if (!stored) return Fail(stored.error());
  auto row = copy.ToEntity();
  if (!row) return Fail(row.error());
  // The creation time survives a replacement, whatever time the new entry carries. This is why the
  // stored entry is read first, and a failed read ends the call before anything is written.
  row->time = stored->time;
  auto n = store_->DB().ReplaceModel(ctx, project, entity::Log::TableName(), sql::Item(row->ToRow(), &LogModel()));
  if (!n) return Fail(n.error());
  return Ok();
}

// The entry is read first, so a failure to read it is reported and nothing is deleted.
Status LogService::Delete(const Ctx& ctx, std::string_view project, const std::string& id) const {
  auto stored = store_->Get(ctx, project, id);
  if (!stored) return Fail(stored.error());
  return store_->DB().DeleteByID(ctx, project, entity::Log::TableName(), id);
}

// Takes no user and applies no visibility check, unlike the overload with a `user_id`, which
// returns {} for an entry the user may not see.
Result<entity::Log> LogService::Get(const Ctx& ctx, std::string_view project, const std::string& id) const {
  return store_->Get(ctx, project, id);
}

Result<entity::Log> LogService::GetStored(const Ctx& ctx, std::string_view project, const std::string& id) const {
  return store_->GetStored(ctx, project, id);
}

}  // namespace core::oplog
