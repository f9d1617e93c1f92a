// Retention plans of the operation log: the stored plan (a row of "cron"), its API form with the schedule fields,
// the one-shot run configuration, the log-type selection and the texts of the log entries that runs write.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entity/convert.h"
#include "sql/query_option.h"

namespace core::entity {

// The task types of a plan.
inline constexpr std::string_view kTaskClean = "cycle";
inline constexpr std::string_view kTaskArchive = "archiveCycle";
// The log-type name that selects every type.
inline constexpr std::string_view kAllLogTypes = "全部";

// Row of table "cron": one retention plan.
struct CycleConfig {
  std::string id;
  std::string plan_name;
  std::optional<bool> disabled;
  std::optional<std::string> types;  // JSON list of type names
  std::optional<int64_t> cycle;
  std::optional<std::string> cycle_type;
  std::optional<std::string> time_config;  // JSON of ExecTimeConfig
  std::optional<int64_t> duration;
  std::optional<bool> clean_archive;
  std::string task_type;
  std::optional<std::string> user;  // JSON of UserInfo
  Time create_time;
  Time last_edit;
  CORE_ENTITY_ROW(CycleConfig)
};

// A list of log-type names; empty selects every type.
struct LogTypes : std::vector<std::string> {
  using std::vector<std::string>::vector;
  // "全部" first, then the non-empty names in ascending byte order; the empty names are dropped.
  void SortAndTrimEmpty();
  // The names between square brackets, separated by blanks ("[表删除 表增加]"); an exclusion "[全部 除 表删除]".
  [[nodiscard]] std::string Text() const;
  // The filter value selecting these types: the list of names, or {"$nin": names} for an exclusion.
  [[nodiscard]] Json Selection() const;
  bool exclude = false;  // every type but the names ($nin, $ne)
};

// The names a selection holds: a text, a list of texts, or one operator of the filter language ({"$in": names},
// {"$eq": name}, and the exclusions {"$nin": names}, {"$ne": name}). "全部" among the included names, null and the
// empty object give the empty list (every type). Any other value, operator or element is refused with a plain error
// naming it: such a selection cannot say which types it means, and reading it as "every type" would let a malformed
// plan clean the whole log; so is an exclusion of "全部", which would select nothing.
Result<LogTypes> GetTypes(const Json& value);

// The time of day of a plan's runs.
struct ExecTimeConfig {
  std::string month;    // year plans: "January" or "JAN"
  std::string weekday;  // week plans: "Monday" or "MON"
  int64_t day = 0;      // month and year plans: 1 to 28
  std::string hms;      // "hh:mm:ss"
  // Set by Validate, never serialised.
  int month_number = 0;    // 1 January .. 12
  int weekday_number = 0;  // 0 Sunday .. 6
  // Clamps `day` and reads the month or weekday the cycle type needs; the failure is a plain error.
  Status Validate(std::string_view cycle_type);
  // The six-field expression of a year plan ("00 30 10 15 3 *"); other cycle types fail.
  [[nodiscard]] Result<std::string> toCronExp(std::string_view cycle_type) const;
  CORE_ENTITY_RECORD(ExecTimeConfig)
};

// Whether a time of day is written "hh:mm:ss" with hours 00–23 and minutes and seconds 00–59; the hours, minutes
// and seconds when it is.
std::optional<std::array<int, 3>> ParseHms(std::string_view hms);

struct UserInfo {
  std::string user;
  std::string remote_addr;
  CORE_ENTITY_RECORD(UserInfo)
};

// The texts of the log entry a run writes.
struct RunLogText {
  std::string type;
  std::string message;
  std::string diff;
};

// API form of a plan.
struct CycleConfigSchema {
  std::string id;
  std::optional<bool> disabled;
  std::string name;
  Json type;  // a name, a list of names, or {"$in": [...]}
  int64_t cycle = 0;
  std::string cycle_type;
  ExecTimeConfig time_config;
  int64_t duration = 0;
  bool clean_archive = false;
  std::string task_type;
  std::optional<UserInfo> user;
  bool valid = false;  // set by a successful Validate; never serialised

  // Normalises `type` to its sorted list (even when a later step fails), checks the cycle, the name and the time
  // of day for the cycle type. A form already valid passes unchanged.
  Status Validate();
  [[nodiscard]] CycleConfig ToEntity() const;
  // Fills the form from a stored row; `user` only into a form that already holds one.
  void FromEntity(const CycleConfig& row);
  // The selection of a run: the plan's types, and for a clean-up plan with a duration the entries older than it.
  [[nodiscard]] sql::QueryOption ToQuery(const Time& now) const;
  [[nodiscard]] bool IsTimeEqual(const CycleConfigSchema& other) const;
  // The log types of the form's selection, "全部" alone when it has none (the form is valid: no failure).
  [[nodiscard]] LogTypes PrintedTypes() const;
  [[nodiscard]] RunLogText GenerateArcLog(int64_t handled, int64_t archived_deleted) const;

  static const JsonTable<CycleConfigSchema>& JsonFields();
  [[nodiscard]] Json ToJson() const { return JsonFields().Encode(*this); }
  Status FromJson(const Json& j) { return JsonFields().Decode(j, *this); }
};

// The bounds of a one-shot run, local times "YYYY-MM-DD hh:mm:ss".
struct OperationTime {
  std::string lt;
  std::string gt;
  std::string lte;
  std::string gte;
  // `$gte`, else `$gt`; `$lte`, else `$lt`. No text or one that does not parse (logged) gives the zero time.
  [[nodiscard]] Time GetStartTime() const;
  [[nodiscard]] Time GetEndTime() const;
  CORE_ENTITY_RECORD(OperationTime)
};

// The configuration of a one-shot run.
struct OnetimeConfig {
  std::string action_type;  // "between" or "retained"
  int64_t duration = 0;
  Json type;
  OperationTime time;
  UserInfo user;
  bool clean_archive = false;
  std::string task_type;
  [[nodiscard]] RunLogText GenerateLog(int64_t handled, int64_t archived_deleted) const;
  CORE_ENTITY_RECORD(OnetimeConfig)
};

}  // namespace core::entity
