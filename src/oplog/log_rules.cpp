#include "oplog/log_rules.h"

#include <mutex>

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

bool LogRules::Stores(const std::string& type) const {
  if (!save_rule) return true;
  auto it = save_rule->find(type);
  return it == save_rule->end() || it->second;
}

Result<std::shared_ptr<const LogRules>> LogRulesOf(const std::shared_ptr<const entity::Setting>& row) {
  // Every stored entry reads the rules: the decoding of the whole settings document is done once per kept row. A
  // row is known by its address while it lives (the weak pointer tells a reused address from the row itself).
  struct Kept {
    std::weak_ptr<const entity::Setting> row;
    std::shared_ptr<const LogRules> rules;
  };
  static std::mutex mu;
  static std::map<const entity::Setting*, Kept> kept;
  if (row) {
    std::lock_guard lk(mu);
    if (auto it = kept.find(row.get()); it != kept.end() && it->second.row.lock() == row) return it->second.rules;
  }
  auto rules = std::make_shared<LogRules>();
  if (row) {
    entity::SettingSchemaNoStruct doc;
    const Status whole = doc.FromEntity(*row);
    rules->save_rule = doc.log_save_rule;
    if (!whole) return Fail(whole.error());
    if (doc.log.is_object() && !doc.log.empty()) {
      if (auto st = entity::LogInSetting::JsonFields().Decode(doc.log, rules->block); !st) return Fail(st.error());
    }
    std::lock_guard lk(mu);
    for (auto it = kept.begin(); it != kept.end();) it = it->second.row.expired() ? kept.erase(it) : std::next(it);
    kept[row.get()] = Kept{row, rules};
  }
  return std::shared_ptr<const LogRules>(std::move(rules));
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
