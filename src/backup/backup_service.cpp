/*
 * Stands between the callers and BackupStore. Reads are brought into the form the API answers and
 * updates pass straight through, while a deletion ties together the row, the directory on disk and
 * the operation log. Delete reads the row first, lets OwnedBackupDir decide whether its path may
 * be removed, then removes the directory, then the row, and notes the result through WriteLog. The
 * methods are const and share only what the constructor was given.
 */
#include "backup/backup_service.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "entity/log.h"
#include "entity/user.h"
#include "frame/log/log.h"
#include "media/path_rules.h"
#include "oplog/log_service.h"
#include "util/html_text.h"
#include "util/time_util.h"

namespace core::backup {
namespace {

// The path read against the working directory when it is relative, then cleaned.
std::optional<std::string> AbsoluteClean(std::string_view path) {
  if (!path.empty() && path.front() == '/') return media::Clean(path);
  std::error_code ec;
  // The working directory can be unreadable, for instance after it was removed. The path then has
  // no absolute form, and OwnedBackupDir answers nothing.
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return media::JoinPath(cwd.string(), path);
}

}  // namespace

std::string ProjectBackupDir(std::string_view root, std::string_view project) {
  return fmt::format("{}/{}", root, project);
}

std::string BackupDir(std::string_view root, std::string_view project, std::string_view id) {
  return fmt::format("{}/{}/{}", root, project, id);
}

std::optional<std::string> OwnedBackupDir(std::string_view root, std::string_view project, std::string_view path) {
  // A project such as ".." would move the base folder itself, so it has to be one plain segment
  // before it is joined to the root.
  if (root.empty() || path.empty() || !media::IsPlainSegment(project)) return std::nullopt;
  auto base = AbsoluteClean(ProjectBackupDir(root, project));
  auto target = AbsoluteClean(path);
  // Both sides are compared after cleaning. With root "/data/backup" and project "p1",
  // "/data/backup/p1/b7" is accepted, "/data/backup/p1" is not, and "/data/backup/p1/../p2/b7"
  // becomes "/data/backup/p2/b7" and is refused.
  if (!base || !target || !media::IsStrictlyWithin(*base, *target)) return std::nullopt;
  return target;
}

BackupService::BackupService(std::shared_ptr<const BackupStore> store, std::shared_ptr<const oplog::Log> log,
                             std::string root, std::shared_ptr<Clock> clock)
    : store_(std::move(store)),
      log_(std::move(log)),
      root_(std::move(root)),
      clock_(RequireClock(std::move(clock), "backup::BackupService")) {}

Result<BackupService::List> BackupService::Query(const Ctx& ctx, std::string_view project,
                                                 const sql::QueryOption& option) const {
  auto page = store_->Query(ctx, project, option);
  if (!page) return Fail(page.error());
  List out;
  // The count reported by the store, not the number of items below.
  out.count = page->count;
  out.read = std::move(page->read);
  out.items.reserve(page->rows.size());
  for (const auto& row : page->rows) {
    entity::BackupSchema form;
    if (auto st = form.FromEntity(row); !st) return Fail(st.error());
    // Set after FromEntity, which fills the form, so that the times in the answer keep their
    // fraction of a second.
    form.create_time = BackupTimeText(row.create_time);
    form.update_time = BackupTimeText(row.update_time);
    out.items.push_back(std::move(form));
  }
  return out;
}

Json BackupService::List::Forms() const {
  Json out = Json::array();
  for (const auto& f : items) {
    Json form = f.ToJson();
    // Cuts the form to the columns read; a column left out of the projection is then absent
    // instead of looking empty.
    KeepReadColumns(form, read);
    out.push_back(std::move(form));
  }
  return out;
}

Result<Json> BackupService::Get(const Ctx& ctx, std::string_view project, const std::string& id) const {
  auto found = store_->GetMap(ctx, project, id);
  if (!found) return Fail(found.error());
  // Callers can rely on an object, whatever the store left in the value.
  if (!found->is_object()) return Json::object();
  return std::move(*found);
}

Status BackupService::Update(const Ctx& ctx, std::string_view project, const std::string& id,
                             const Json& doc) const {
  // The row is not looked up first, so an id without a row is no error here, unlike in Delete.
  return store_->Update(ctx, project, id, doc);
}

// Returns nothing on purpose of its callers: a note that cannot be stored goes to the process log
// and does not change the outcome of the deletion.
void BackupService::WriteLog(const Ctx& ctx, std::string_view project, const std::string& user_id,
                             const std::string& remote_addr, std::string diff) const {
  if (!log_) return;
  entity::LogSchema entry;
  entry.type = std::string(kLogTypeDeleteBackup);
  entry.user = std::make_shared<entity::UserSchema>();
  entry.user->id = user_id;
  entry.remote_addr = remote_addr;
  entry.message = std::string(kLogTypeDeleteBackup);
  entry.time = util::Now(*clock_).Rfc3339();
  // The sentence names outside values (backup names) and is shown as markup.
  entry.diff = util::EscapeHtml(diff);
  if (auto st = log_->Create(ctx, project, remote_addr, user_id, entry); !st) {
    log::WithContext(ctx).Error("项目[{}]存储删除备份文件日志失败:{}", project, st.error().Text());
  }
}

Status BackupService::Delete(const Ctx& ctx, std::string_view project, const std::string& user_id,
                             const std::string& remote_addr, const std::string& id) const {
  auto row = store_->Get(ctx, project, id);
  if (!row) return Fail(Errorf(fmt::format("根据[{}]查询备份日志数据失败:{}", id, row.error().Text())));
  // The store gives an empty row for an unknown id, so the empty id is the sign that there is
  // none.
  if (row->id.empty()) return Fail(Errorf("资源不存在！"));

  // Rows of other types lose only their record; no folder is touched and no note is written.
  if (row->type != kBackupTypeExport) return store_->Delete(ctx, project, id);

  auto dir = OwnedBackupDir(root_, project, row->path);
  if (!dir) {
    // Only a folder below the project's own backup folder is the row's to remove: a path written by hand (or none,
    // for a run that did not finish) is left on disk and the row goes as an import row does.
    log::WithContext(ctx).Error("项目[{}]备份[{}]的路径[{}]不在项目备份目录[{}]下，不删除该路径", project, id,
                                row->path, ProjectBackupDir(root_, project));
    return store_->Delete(ctx, project, id);
  }
  std::error_code ec;
  // A directory that is already gone is no error for remove_all, so a deletion repeated after a
  // partial failure gets past this step.
  std::filesystem::remove_all(*dir, ec);
  if (ec) {
    Error failure = Errorf(fmt::format("remove {}: {}", *dir, ec.message()));
    WriteLog(ctx, project, user_id, remote_addr, fmt::format("删除备份文件[{}]失败，{}", row->name, failure.Text()));
    // The row stays and still names the directory, so the deletion can be tried again. With the
    // row removed first, a failure here would leave a folder that no record points to.
    return Fail(failure);
  }
  // The directory is gone by now. If this fails, the row remains and another Delete can finish the
  // work.
  if (auto st = store_->Delete(ctx, project, id); !st) {
    WriteLog(ctx, project, user_id, remote_addr,
             fmt::format("删除备份文件[{}]失败，{}", row->name, st.error().Text()));
    return st;
  }
  WriteLog(ctx, project, user_id, remote_addr, fmt::format("删除备份文件[{}]成功！", row->name));
  return Ok();
}

}  // namespace core::backup
