#include "entity/cycle.h"

#include <algorithm>
#include <array>

#include "frame/base/codes.h"
#include "frame/log/log.h"
#include "sql/value.h"
#include "util/json_text.h"
#include "util/time_util.h"

namespace core::entity {
namespace {

RowTable<CycleConfig> CycleConfigColumns() {
  using R = CycleConfig;
  RowTable<R> t("cron");
  t.Col(&R::id, "id", Text().Primary().NotNull().Unique(), "用户唯一标识")
      .Col(&R::plan_name, "name", Text().NotNull(), "计划名称")
      .Col(&R::disabled, "disabled", Boolean(), "是否禁用")
      .Col(&R::types, "types", JsonCol(), "日志类型")
      .Col(&R::cycle, "cycle", Integer(), "周期")
      .Col(&R::cycle_type, "cycle_type", Text(), "周期类型")
      .Col(&R::time_config, "time_config", JsonCol(), "时间配置")
      .Col(&R::duration, "duration", Integer(), "保留天数")
      .Col(&R::clean_archive, "clean_archive", Boolean(), "清除时是否同时清除同类型归档信息")
      .Col(&R::task_type, "task_type", Text().NotNull(), "配置类型")
      .Col(&R::user, "user", JsonCol(), "用户信息")
      .Col(&R::create_time, "createTime", TimeCol().NotNull().CreateTime(), "创建时间")
      .Col(&R::last_edit, "lastEdit", TimeCol().NotNull().UpdateTime(), "修改时间");
  return t;
}

JsonTable<ExecTimeConfig> TimeJson() {
  using S = ExecTimeConfig;
  JsonTable<S> t("ExecTimeConfig");
  t("month", &S::month)("weekday", &S::weekday)("day", &S::day)("hms", &S::hms, kAlways);
  return t;
}

JsonTable<UserInfo> UserJson() {
  using S = UserInfo;
  JsonTable<S> t("UserInfo");
  t("user", &S::user, kAlways)("remoteAddr", &S::remote_addr, kAlways);
  return t;
}

JsonTable<CycleConfigSchema> CycleConfigFormJson() {
  using S = CycleConfigSchema;
  JsonTable<S> t("CycleConfigSchema");
  t("id", &S::id, kAlways)("disabled", &S::disabled, kAlways)("name", &S::name, kAlways)("type", &S::type)(
      "cycle", &S::cycle, kAlways)("cycle_type", &S::cycle_type, kAlways)("time_config", &S::time_config)(
      "duration", &S::duration)("clean_archive", &S::clean_archive, kAlways)("task_type", &S::task_type, kAlways)(
      "user", &S::user);
  return t;
}

JsonTable<OperationTime> OperationTimeJson() {
  using S = OperationTime;
  JsonTable<S> t("OperationTime");
  t("$lt", &S::lt)("$gt", &S::gt)("$lte", &S::lte)("$gte", &S::gte);
  return t;
}

JsonTable<OnetimeConfig> OnetimeJson() {
  using S = OnetimeConfig;
  JsonTable<S> t("OnetimeConfig");
  t("actionType", &S::action_type)("duration", &S::duration)("type", &S::type, kAlways)("time", &S::time)(
      "user", &S::user)("clean_archive", &S::clean_archive, kAlways)("task_type", &S::task_type, kAlways);
  return t;
}

struct NamedNumber {
  std::string_view name;
  int number;
};

// The month names a year plan takes: the upper-case abbreviations and the English names, case as written ("May"
// is both).
constexpr NamedNumber kMonths[] = {
    {"JAN", 1},     {"FEB", 2},      {"MAR", 3},       {"APR", 4},      {"MAY", 5},       {"JUN", 6},
    {"JUL", 7},     {"AUG", 8},      {"SEP", 9},       {"OCT", 10},     {"NOV", 11},      {"DEC", 12},
    {"January", 1}, {"February", 2}, {"March", 3},     {"April", 4},    {"May", 5},       {"June", 6},
    {"July", 7},    {"August", 8},   {"September", 9}, {"October", 10}, {"November", 11}, {"December", 12},
};
constexpr NamedNumber kWeekdays[] = {
    {"SUN", 0},    {"MON", 1},    {"TUE", 2},     {"WED", 3},       {"THU", 4},      {"FRI", 5},    {"SAT", 6},
    {"Sunday", 0}, {"Monday", 1}, {"Tuesday", 2}, {"Wednesday", 3}, {"Thursday", 4}, {"Friday", 5}, {"Saturday", 6},
};

template <size_t N>
std::optional<int> Lookup(const NamedNumber (&table)[N], std::string_view name) {
  for (const auto& e : table)
    if (e.name == name) return e.number;
  return std::nullopt;
}

std::string Brief(const Json& v) {
  std::string s = util::JsonEncode(v);
  if (s.size() > 64) s = s.substr(0, 64) + "…";
  return s;
}

Status AddText(const Json& e, LogTypes& out, bool& all) {
  if (!e.is_string()) return Fail(Errorf(fmt::format("日志类型 {} 不是文本", Brief(e))));
  const auto& s = e.get_ref<const std::string&>();
  if (s == kAllLogTypes) all = true;
  out.push_back(s);
  return Ok();
}

Time ParseBound(const std::string& text) {
  if (text.empty()) return Time();
  auto t = util::ConvertStringToTime("YYYY-MM-DD hh:mm:ss", text, util::Zone::Local());
  if (!t) {
    log::Error("[{}] 转换为时间格式错误: {}", text, t.error().Text());
    return Time();
  }
  return *t;
}

}  // namespace

CORE_ENTITY_ROW_IMPL(CycleConfig, "cron", CycleConfigColumns)
CORE_ENTITY_RECORD_IMPL(ExecTimeConfig, TimeJson)
CORE_ENTITY_RECORD_IMPL(UserInfo, UserJson)
CORE_ENTITY_RECORD_IMPL(OperationTime, OperationTimeJson)
CORE_ENTITY_RECORD_IMPL(OnetimeConfig, OnetimeJson)

const JsonTable<CycleConfigSchema>& CycleConfigSchema::JsonFields() {
  static const JsonTable<CycleConfigSchema> t = CycleConfigFormJson();
  return t;
}

// ---- log types ----

void LogTypes::SortAndTrimEmpty() {
  std::stable_sort(begin(), end(), [](const std::string& a, const std::string& b) {
    auto rank = [](const std::string& s) { return s == kAllLogTypes ? 0 : s.empty() ? 2 : 1; };
    int ra = rank(a), rb = rank(b);
    if (ra != rb) return ra < rb;
    return a < b;
  });
  while (!empty() && back().empty()) pop_back();
}

std::string LogTypes::Text() const {
  std::string out = exclude ? "[全部 除" : "[";
  if (exclude && !empty()) out += ' ';
  for (size_t i = 0; i < size(); ++i) {
    if (i > 0) out += ' ';
    out += (*this)[i];
  }
  return out + "]";
}

Result<LogTypes> GetTypes(const Json& value) {
  LogTypes out;
  bool all = false;
  auto names = [&](const Json& v) -> Status {
    if (!v.is_array()) return AddText(v, out, all);
    for (const auto& e : v)
      if (auto st = AddText(e, out, all); !st) return st;
    return Ok();
  };
  if (value.is_null()) return out;
  if (value.is_string() || value.is_array()) {
    if (auto st = names(value); !st) return Fail(st.error());
  } else if (value.is_object()) {
    if (value.empty()) return out;
    // One operator of the filter language; anything else would be read as some other selection than the one meant.
    if (value.size() != 1) return Fail(Errorf(fmt::format("日志类型 {} 只能有一个操作符", Brief(value))));
    const auto first = value.begin();
    const std::string& op = first.key();
    const Json& v = first.value();
    const bool list_op = op == "$in" || op == "$nin";
    if (!list_op && op != "$eq" && op != "$ne") {
      return Fail(Errorf(fmt::format("日志类型 {} 的操作符 {} 不受支持", Brief(value), op)));
    }
    if (list_op != v.is_array()) return Fail(Errorf(fmt::format("日志类型 {} 的操作数不正确", Brief(value))));
    if (auto st = names(v); !st) return Fail(st.error());
    out.exclude = op == "$nin" || op == "$ne";
  } else {
    return Fail(Errorf(fmt::format("日志类型 {} 不是文本", Brief(value))));
  }
  if (out.exclude && all) return Fail(Errorf(fmt::format("日志类型 {} 排除了全部类型", Brief(value))));
  if (all) return LogTypes{};
  return out;
}

Json LogTypes::Selection() const {
  Json names = Json(static_cast<const std::vector<std::string>&>(*this));
  if (exclude && !empty()) return Json{{"$nin", std::move(names)}};
  return names;
}

// ---- time of day ----

std::optional<std::array<int, 3>> ParseHms(std::string_view hms) {
  if (hms.size() != 8 || hms[2] != ':' || hms[5] != ':') return std::nullopt;
  auto two = [&](size_t at) -> int {
    char a = hms[at], b = hms[at + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
    return (a - '0') * 10 + (b - '0');
  };
  int h = two(0), m = two(3), s = two(6);
  if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59) return std::nullopt;
  return std::array<int, 3>{h, m, s};
}

Status ExecTimeConfig::Validate(std::string_view cycle_type) {
  if (day < 1) day = 1;
  if (day > 28) day = 28;
  if (cycle_type == "year") {
    auto n = Lookup(kMonths, month);
    if (!n) return Fail(Errorf(fmt::format("不支持的月份: {}", month)));
    month_number = *n;
    weekday.clear();
  } else if (cycle_type == "week") {
    auto n = Lookup(kWeekdays, weekday);
    if (!n) return Fail(Errorf(fmt::format("不支持的星期: {}", weekday)));
    weekday_number = *n;
    month.clear();
    day = 0;
  } else if (cycle_type == "day") {
    day = 0;
    month.clear();
    weekday.clear();
  } else if (cycle_type == "month") {
    month.clear();
    weekday.clear();
  }
  return Ok();
}

Result<std::string> ExecTimeConfig::toCronExp(std::string_view cycle_type) const {
  if (cycle_type != "year") return Fail(Errorf(fmt::format("不支持的周期类型: {}", cycle_type)));
  // A shorter text cannot give the three fields; it is refused rather than read past its end.
  if (hms.size() < 8) return Fail(Errorf(fmt::format("时间格式错误: {}", hms)));
  return fmt::format("{} {} {} {} {} *", hms.substr(6, 2), hms.substr(3, 2), hms.substr(0, 2), day, month_number);
}

// ---- the plan form ----

Status CycleConfigSchema::Validate() {
  if (valid) return Ok();
  auto types = GetTypes(type);
  // A selection that names no types cannot be stored as one: refused with the plans' own code for a bad plan.
  if (!types) return Fail(New400Response(kCodeCycleInvalid, types.error().Text()));
  types->SortAndTrimEmpty();
  type = types->Selection();
  if (cycle <= 0) return Fail(New400Response(kCodeCycleNotPositive, "cycle must be greater than 0"));
  if (name.empty()) return Fail(New400Response(kCodeNameEmpty, "计划名称为空"));
  if (auto st = time_config.Validate(cycle_type); !st) return st;
  valid = true;
  return Ok();
}

CycleConfig CycleConfigSchema::ToEntity() const {
  CycleConfig r;
  r.id = id;
  r.plan_name = name;
  r.task_type = task_type;
  if (!cycle_type.empty()) r.cycle_type = cycle_type;
  r.cycle = cycle;
  r.duration = duration;
  r.clean_archive = clean_archive;
  r.disabled = disabled.value_or(false);
  if (!type.is_null()) {
    // A selection that is no list of names was refused by Validate; here it stores what it can name.
    auto types = GetTypes(type);
    if (!types)
      log::Error("类型转换错误: {}", types.error().Text());
    else if (auto text = EncodeJson(types->Selection()))
      r.types = *text;
  }
  if (auto text = EncodeJson(time_config.JsonFields().Encode(time_config)))
    r.time_config = *text;
  else
    log::Error("时间配置转换错误: {}", text.error().Text());
  if (user) {
    if (auto text = EncodeJson(UserInfo::JsonFields().Encode(*user)))
      r.user = *text;
    else
      log::Error("用户转换错误: {}", text.error().Text());
  } else {
    r.user = "null";
  }
  return r;
}

void CycleConfigSchema::FromEntity(const CycleConfig& row) {
  id = row.id;
  name = row.plan_name;
  if (row.disabled) disabled = row.disabled;
  if (!row.task_type.empty()) task_type = row.task_type;
  if (row.cycle) cycle = *row.cycle;
  if (row.cycle_type) cycle_type = *row.cycle_type;
  if (row.clean_archive) clean_archive = *row.clean_archive;
  if (row.duration) duration = *row.duration;
  if (row.types) {
    auto doc = ParseJsonText(*row.types);
    if (doc && doc->is_object()) {
      // An exclusion is stored in its filter form.
      if (auto got = GetTypes(*doc); got && got->exclude) type = got->Selection();
    } else if (doc && doc->is_array()) {
      std::vector<std::string> names;
      for (const auto& e : *doc)
        if (e.is_string()) names.push_back(e.get<std::string>());
      if (names.size() == 1)
        type = names.front();
      else if (names.size() > 1)
        type = Json{{"$in", names}};
    }
  }
  if (row.time_config) {
    if (auto doc = ParseJsonText(*row.time_config); doc && doc->is_object()) {
      ExecTimeConfig t;
      if (ExecTimeConfig::JsonFields().Decode(*doc, t)) time_config = t;
    }
  }
  if (row.user && user) {
    if (auto doc = ParseJsonText(*row.user); doc && doc->is_object()) {
      UserInfo u;
      if (UserInfo::JsonFields().Decode(*doc, u)) user = u;
    }
  }
}

sql::QueryOption CycleConfigSchema::ToQuery(const Time& now) const {
  sql::QueryOption q;
  q.filter = Json::object();
  if (auto types = GetTypes(type)) {
    types->SortAndTrimEmpty();
    if (!types->empty()) q.filter["type"] = types->Selection();
  } else {
    // Never stored (validation refuses it): the raw selection goes to the store, which refuses what it cannot read.
    q.filter["type"] = type;
  }
  if (task_type == kTaskClean && duration > 0) {
    q.filter["time"] = Json{{"$lte", sql::TimeValue(now.AddSeconds(-duration * 24 * 3600).SysTime())}};
  }
  q.limit = 100;
  q.skip = 0;
  q.with_count = true;
  return q;
}

bool CycleConfigSchema::IsTimeEqual(const CycleConfigSchema& other) const {
  if (cycle != other.cycle || cycle_type != other.cycle_type || time_config.hms != other.time_config.hms) return false;
  const auto& ct = other.cycle_type;
  if (ct == "day") return true;
  if (ct == "week") return time_config.weekday == other.time_config.weekday;
  if (ct == "month") return time_config.day == other.time_config.day;
  if (ct == "year") return time_config.day == other.time_config.day && time_config.month == other.time_config.month;
  return false;
}

LogTypes CycleConfigSchema::PrintedTypes() const {
  auto types = GetTypes(type);
  if (!types || types->empty()) return LogTypes{std::string(kAllLogTypes)};
  return *types;
}

RunLogText CycleConfigSchema::GenerateArcLog(int64_t handled, int64_t archived_deleted) const {
  const std::string types = PrintedTypes().Text();
  if (task_type == kTaskArchive) {
    return {"定时日志归档", "定时日志归档: " + name,
            fmt::format("定时日志归档计划{}执行,归档日志{}条,目标日志类型:{}", name, handled, types)};
  }
  if (clean_archive) {
    return {"定时日志清除", "定时日志清除: " + name,
            fmt::format("定时日志清除计划{}执行, 清除日志{}条, 清除归档信息{}条, 目标日志类型:{}", name, handled,
                        archived_deleted, types)};
  }
  return {"定时日志清除", "定时日志清除: " + name,
          fmt::format("定时日志清除计划{}执行, 清除日志{}条, 目标日志类型:{}", name, handled, types)};
}

// ---- one-shot runs ----

Time OperationTime::GetStartTime() const { return ParseBound(!gte.empty() ? gte : gt); }
Time OperationTime::GetEndTime() const { return ParseBound(!lte.empty() ? lte : lt); }

RunLogText OnetimeConfig::GenerateLog(int64_t handled, int64_t archived_deleted) const {
  auto got = GetTypes(type);
  LogTypes list = got && !got->empty() ? *got : LogTypes{std::string(kAllLogTypes)};
  const std::string types = list.Text();
  if (task_type == kTaskArchive) {
    return {"一次性日志归档", "一次性日志归档",
            fmt::format("一次性日志归档指令下发成功, 归档日志{}条, 目标日志类型:{}", handled, types)};
  }
  if (clean_archive) {
    return {"一次性日志清除", "一次性日志清除",
            fmt::format("一次性日志清除计划执行, 清除日志{}条, 清除归档信息{}条, 目标日志类型:{}", handled,
                        archived_deleted, types)};
  }
  return {"一次性日志清除", "一次性日志清除",
          fmt::format("一次性日志清除计划执行, 清除日志{}条, 目标日志类型:{}", handled, types)};
}

}  // namespace core::entity
