#include "oplog/log_rules.h"

#include "entity/log.h"
#include "entity/setting.h"
#include "sql/client.h"

namespace core::oplog {

Result<entity::LogInSetting> ReadLogSetting(const Ctx& ctx, std::string_view project, sql::Client& db) {
  static const sql::TableModel model = entity::Setting::Model();
  std::vector<sql::Row> rows;
  auto n = db.FindFilter(ctx, project, entity::Setting::TableName(), sql::QueryOption{}, sql::Dest(rows, &model));
  if (!n) return Fail(n.error());
  if (rows.empty()) return LogSettingOf(nullptr);
  entity::Setting row;
  if (auto st = row.FromRow(rows.front()); !st) return Fail(st.error());
  return LogSettingOf(&row);
}

Result<entity::LogInSetting> LogSettingOf(const entity::Setting* row) {
  entity::LogInSetting block;
  if (row == nullptr) return block;
  entity::SettingSchemaNoStruct doc;
  if (auto st = doc.FromEntity(*row); !st) return Fail(st.error());
  if (!doc.log.is_object() || doc.log.empty()) return block;
  if (auto st = entity::LogInSetting::JsonFields().Decode(doc.log, block); !st) return Fail(st.error());
  return block;
}

Result<bool> IsMaxLog(const Ctx& ctx, std::string_view project, sql::Client& db, const entity::LogInSetting& block) {
  const int64_t max = block.log_count_limit.max_count;
  if (max == 0) return false;
  // A project that has not stored its first entry has no "log" table yet: that is a count of 0, or no entry could
  // ever be stored once a maximum is set.
  static const sql::TableModel log_model = entity::Log::Model();
  auto count = db.Count(ctx, project, entity::Log::TableName(), sql::QueryOption{}, &log_model);
  if (!count) return Fail(count.error());
  return *count >= max;
}

Result<bool> CheckIsMaxLog(const Ctx& ctx, std::string_view project, sql::Client& db) {
  auto block = ReadLogSetting(ctx, project, db);
  if (!block) return Fail(block.error());
  return IsMaxLog(ctx, project, db, *block);
}

Result<std::string> GetLogLevelByType(const Ctx& ctx, std::string_view project, const std::string& log_type,
                                      sql::Client& db) {
  auto block = ReadLogSetting(ctx, project, db);
  if (!block) return Fail(block.error());
  return block->LevelOf(log_type);
}

}  // namespace core::oplog
