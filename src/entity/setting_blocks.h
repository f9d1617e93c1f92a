// The typed blocks of the settings document: credentials of the outside messaging services, login rules, the
// warning settings, the operation-log block and the user rules. Every member is written (an absent list as null)
// unless noted; decoding keeps zero values for missing keys, drops unknown keys and refuses values of another kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "entity/common.h"
#include "entity/convert.h"

namespace core::entity {

struct Email {
  std::string host;
  int64_t port = 0;
  std::string from;
  std::optional<std::vector<std::string>> to;
  std::string password;
  CORE_ENTITY_RECORD(Email)
};

struct Wechat {
  std::string appid;
  std::string secret;
  CORE_ENTITY_RECORD(Wechat)
};

struct WechatEE {
  std::string corpid;
  std::string secret;
  double agentid = 0;  // a number here, a text in Dingtalk
  CORE_ENTITY_RECORD(WechatEE)
};

struct Dingtalk {
  std::string agentid;
  std::string app_key;
  std::string app_secret;
  CORE_ENTITY_RECORD(Dingtalk)
};

struct Sms {
  std::string app_key;
  std::string app_secret;
  std::string sign_name;
  CORE_ENTITY_RECORD(Sms)
};

struct RectptionLoginPage {
  std::string id;
  bool show_code = false;
  std::string name;
  CORE_ENTITY_RECORD(RectptionLoginPage)
};

// A length of time: `time` in seconds is what the server computes with; count and unit travel beside it.
struct LoginDuration {
  int64_t time = 0;
  Json count;
  Json unit;
  CORE_ENTITY_RECORD(LoginDuration)
};

// Concurrent logins of one user: limited to `count` only when `type` is "limit".
struct LoginLimit {
  int64_t count = 0;
  std::string type;
  CORE_ENTITY_RECORD(LoginLimit)
};

// Failed logins allowed before the account is frozen (0: no limit) and how long it stays frozen.
struct ErrorLogin {
  int64_t count = 0;
  LoginDuration duration;
  CORE_ENTITY_RECORD(ErrorLogin)
};

struct PasswordLength {
  int64_t max = 0;
  int64_t min = 0;
  CORE_ENTITY_RECORD(PasswordLength)
};

struct WarningKind {
  std::string id;
  std::string name;
  bool alert = false;
  bool handle = false;
  CORE_ENTITY_RECORD(WarningKind)
};

struct WarningFilter {
  std::string id;
  std::string name;
  std::optional<std::vector<GeneralTable>> table_setting;
  std::optional<std::vector<DataSetting>> table_data_setting;
  CORE_ENTITY_RECORD(WarningFilter)
};

struct WarningSetting {
  bool warn_tag = false;
  std::string audio;
  std::optional<std::vector<WarningKind>> warningkind;
  bool show_recovery = false;
  bool show_all = false;
  bool alarm_sound = false;
  bool alarm_card = false;
  std::optional<std::vector<WarningFilter>> warningfilter;
  CORE_ENTITY_RECORD(WarningSetting)
};

struct LogCountLimit {
  int64_t max_count = 0;  // 0: no limit
  int64_t warn_limit_count = 0;
  LoginDuration trigger_freq;
  CORE_ENTITY_RECORD(LogCountLimit)
};

struct LogLevel {
  std::string name;
  Json log_type;  // log type -> true
  CORE_ENTITY_RECORD(LogLevel)
};

// The operation-log block of the document.
struct LogInSetting {
  LogCountLimit log_count_limit;
  std::optional<std::vector<LogLevel>> log_level;
  CORE_ENTITY_RECORD(LogInSetting)
  // The name of the first level whose logType holds true for the type; empty when none does.
  std::string LevelOf(const std::string& log_type) const;
};

struct SleepInterval {
  int64_t count = 0;
  Json unit;
  CORE_ENTITY_RECORD(SleepInterval)
};

struct RoleGlobalSetting {
  int64_t count = 0;
  CORE_ENTITY_RECORD(RoleGlobalSetting)
};

// A role named in a per-role limit; id and name left out when empty.
struct RoleRef {
  std::string id;
  std::string name;
  CORE_ENTITY_RECORD(RoleRef)
};

struct RoleSpecificSetting {
  RoleRef role;
  int64_t count = 0;
  CORE_ENTITY_RECORD(RoleSpecificSetting)
};

struct RoleLoginLimit {
  RoleGlobalSetting global_setting;
  std::optional<std::vector<RoleSpecificSetting>> specific_setting;
  bool enable = false;
  CORE_ENTITY_RECORD(RoleLoginLimit)
};

// The user-rules block of the document.
struct UserExpand {
  bool need_change_pwd = false;
  bool no_repeat_pwd = false;
  SleepInterval sleep_interval;
  bool need_examine = false;
  RoleLoginLimit role_login_limit;
  CORE_ENTITY_RECORD(UserExpand)
};

}  // namespace core::entity
