#include "tabledata/import_export_log.h"

#include <fmt/format.h>

#include "entity/base.h"
#include "entity/log.h"
#include "entity/user.h"
#include "frame/log/log.h"
#include "oplog/log_service.h"
#include "user/user_store.h"
#include "util/html_text.h"
#include "util/time_util.h"

namespace core::tabledata {

ImportExportLog::ImportExportLog(std::shared_ptr<const oplog::Log> log, std::shared_ptr<const user::UserStore> users,
                                 std::shared_ptr<Clock> clock)
    : log_(std::move(log)),
      users_(std::move(users)),
      clock_(RequireClock(std::move(clock), "tabledata::ImportExportLog")) {}

void ImportExportLog::WriteImportExportLog(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                                           const std::string& user_id, std::string_view ops_message,
                                           std::string_view ops_type, std::string_view port_type,
                                           const std::string& data_content, const std::string& old_data_content,
                                           int64_t op_count, const std::string& table_name,
                                           const std::string& table_data_id) const {
  if (!log_) return;
  std::string user_name;
  if (users_) {
    if (auto u = users_->Get(ctx, project, user_id)) user_name = u->name;
  }
  const bool record_kind = data_content == "数据点" || data_content == "报警规则";
  const bool table_kind = data_content == "表记录";
  std::string decorated = old_data_content;
  if (record_kind) decorated = "表记录:" + old_data_content;
  if (table_kind) decorated = "表:" + old_data_content;
  const std::string now = util::Now(*clock_).Text();

  entity::LogSchema entry;
  entry.id = entity::NewObjectId();
  entry.remote_addr = remote_addr;
  entry.message = std::string(ops_message);
  entry.type = std::string(ops_type);
  entry.data = Json{{"name", data_content}};
  entry.old_data = Json{{"name", decorated}};
  if (record_kind || table_kind) {
    entry.ext_name = table_name;
    // The user and table names are outside values; the sentence is shown as markup.
    entry.diff =
        fmt::format("{}于{}:对{}进行{},<span style=\"color: blue\">{}{}条数据</span>", util::EscapeHtml(user_name), now,
                    util::EscapeHtml(decorated), util::EscapeHtml(ops_type), util::EscapeHtml(port_type), op_count);
  } else {
    entry.diff = fmt::format("{}于{}:进行{},<span style=\"color: blue\">{}{}条数据</span>", util::EscapeHtml(user_name),
                             now, util::EscapeHtml(ops_type), util::EscapeHtml(port_type), op_count);
  }
  if (record_kind) {
    entry.table_data = Json{{"id", table_data_id}};
    entry.ext = Json{{"id", table_data_id}};
    entry.data_tmp_name = old_data_content;
    entry.obj_tmp_name = old_data_content;
  }
  entry.user = std::make_shared<entity::UserSchema>();
  entry.user->id = user_id;
  // The writer checks the project's quota, fills the type's level and applies the save rule.
  if (auto st = log_->Create(ctx, project, remote_addr, user_id, entry); !st) {
    log::WithContext(ctx).Debug("导入导出日志写入失败: {}", st.error().Text());
  }
}

}  // namespace core::tabledata
