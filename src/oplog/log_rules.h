// The two rules every writer of log entries applies before it stores one, from the "log" block of the project
// settings: the quota (at the project's maximum nothing more is stored) and the level of a type. The functions that
// take the SQL store read the settings row afresh; the log service applies them to the row the settings store keeps.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "entity/setting.h"
#include "entity/setting_blocks.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::sql {
class Client;
}

namespace core::oplog {

// The project's "log" block decoded strictly: a `maxCount` that is no integer or a `logLevel` that is no list of
// levels fails. No settings row, or an empty block, reads as zero values (no maximum, no levels).
Result<entity::LogInSetting> ReadLogSetting(const Ctx& ctx, std::string_view project, sql::Client& db);

// The "log" block of a settings row already read (null: the project has none), decoded as ReadLogSetting does.
Result<entity::LogInSetting> LogSettingOf(const entity::Setting* row);

// What the log writer applies of a settings row the settings store keeps (one immutable row until the row changes):
// its "log" block and its save rule, decoded once per row and kept while the row lives. A block that does not decode
// fails, as LogSettingOf does; the save rule is what the row gives even then.
struct LogRules {
  entity::LogInSetting block;
  std::optional<std::map<std::string, bool>> save_rule;
  // Whether entries of the type are stored (a type the rule switches off is not).
  [[nodiscard]] bool Stores(const std::string& type) const;
};
Result<std::shared_ptr<const LogRules>> LogRulesOf(const std::shared_ptr<const entity::Setting>& row);

// The quota test over a block already read.
Result<bool> IsMaxLog(const Ctx& ctx, std::string_view project, sql::Client& db, const entity::LogInSetting& block);

// True when the project's maximum is set (non-zero) and the "log" table holds at least that many entries; a
// negative maximum counts as reached at once.
Result<bool> CheckIsMaxLog(const Ctx& ctx, std::string_view project, sql::Client& db);

// The name of the first level, in list order, whose logType maps the type to the boolean true; empty when none.
Result<std::string> GetLogLevelByType(const Ctx& ctx, std::string_view project, const std::string& log_type,
                                      sql::Client& db);

}  // namespace core::oplog
