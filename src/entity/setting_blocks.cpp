#include "entity/setting_blocks.h"

namespace core::entity {

CORE_ENTITY_RECORD_IMPL(Email, [] {
  JsonTable<Email> t("Email");
  t("host", &Email::host, kAlways)("port", &Email::port, kAlways)("from", &Email::from, kAlways)(
      "to", &Email::to, kAlways)("password", &Email::password, kAlways);
  return t;
})

CORE_ENTITY_RECORD_IMPL(Wechat, [] {
  JsonTable<Wechat> t("Wechat");
  t("appid", &Wechat::appid, kAlways)("secret", &Wechat::secret, kAlways);
  return t;
})

CORE_ENTITY_RECORD_IMPL(WechatEE, [] {
  JsonTable<WechatEE> t("WechatEE");
  t("corpid", &WechatEE::corpid, kAlways)("secret", &WechatEE::secret, kAlways)("agentid", &WechatEE::agentid, kAlways);
  return t;
})

CORE_ENTITY_RECORD_IMPL(Dingtalk, [] {
  JsonTable<Dingtalk> t("Dingtalk");
  t("agentid", &Dingtalk::agentid, kAlways)("appKey", &Dingtalk::app_key, kAlways)(
      "appSecret", &Dingtalk::app_secret, kAlways);
  return t;
})

CORE_ENTITY_RECORD_IMPL(Sms, [] {
  JsonTable<Sms> t("Sms");
  t("appKey", &Sms::app_key, kAlways)("appSecret", &Sms::app_secret, kAlways)("signName", &Sms::sign_name, kAlways);
  return t;
})

CORE_ENTITY_RECORD_IMPL(RectptionLoginPage, [] {
  using T = RectptionLoginPage;
  JsonTable<T> t("RectptionLoginPage");
  t("id", &T::id, kAlways)("showCode", &T::show_code, kAlways)("name", &T::name, kAlways);
  return t;
})

CORE_ENTITY_RECORD_IMPL(LoginDuration, [] {
  using T = LoginDuration;
  JsonTable<T> t("LoginDuration");
  t("time", &T::time, kAlways)("count", &T::count, kAlways)("unit", &T::unit, kAlways);
  return t;
})

CORE_ENTITY_RECORD_IMPL(LoginLimit, [] {
  JsonTable<LoginLimit> t("LoginLimit");
  t("count", &LoginLimit::count, kAlways)("type", &LoginLimit::type, kAlways);
  return t;
})

CORE_ENTITY_RECORD_IMPL(ErrorLogin, [] {
  JsonTable<ErrorLogin> t("ErrorLogin");
  t("count", &ErrorLogin::count, kAlways)("duration", &ErrorLogin::duration, kAlways);
  return t;
})

CORE_ENTITY_RECORD_IMPL(PasswordLength, [] {
  JsonTable<PasswordLength> t("PasswordLength");
  t("max", &PasswordLength::max, kAlways)("min", &PasswordLength::min, kAlways);
  return t;
})

CORE_ENTITY_RECORD_IMPL(WarningKind, [] {
  using T = WarningKind;
  JsonTable<T> t("WarningKind");
  t("id", &T::id, kAlways)("name", &T::name, kAlways)("alert", &T::alert, kAlways)("handle", &T::handle, kAlways);
  return t;
})

CORE_ENTITY_RECORD_IMPL(WarningFilter, [] {
  using T = WarningFilter;
  JsonTable<T> t("WarningFilter");
  t("id", &T::id, kAlways)("name", &T::name, kAlways)("tableSetting", &T::table_setting, kAlways)(
      "tableDataSetting", &T::table_data_setting, kAlways);
  return t;
})

CORE_ENTITY_RECORD_IMPL(WarningSetting, [] {
  using T = WarningSetting;
  JsonTable<T> t("WarningSetting");
  t("warnTag", &T::warn_tag, kAlways)("audio", &T::audio, kAlways)("warningkind", &T::warningkind, kAlways)(
      "show_recovery", &T::show_recovery, kAlways)("show_all", &T::show_all, kAlways)(
      "alarm_sound", &T::alarm_sound, kAlways)("alarm_card", &T::alarm_card, kAlways)(
      "warningfilter", &T::warningfilter, kAlways);
  return t;
})

CORE_ENTITY_RECORD_IMPL(LogCountLimit, [] {
  using T = LogCountLimit;
  JsonTable<T> t("LogCountLimit");
  t("maxCount", &T::max_count, kAlways)("warnLimitCount", &T::warn_limit_count, kAlways)(
      "triggerFreq", &T::trigger_freq, kAlways);
  return t;
})

CORE_ENTITY_RECORD_IMPL(LogLevel, [] {
  JsonTable<LogLevel> t("LogLevel");
  t("name", &LogLevel::name, kAlways)("logType", &LogLevel::log_type, kAlways | kObj);
  return t;
})

CORE_ENTITY_RECORD_IMPL(LogInSetting, [] {
  using T = LogInSetting;
  JsonTable<T> t("LogInSetting");
  t("logCountLimit", &T::log_count_limit, kAlways)("logLevel", &T::log_level, kAlways);
  return t;
})

CORE_ENTITY_RECORD_IMPL(SleepInterval, [] {
  JsonTable<SleepInterval> t("SleepInterval");
  t("count", &SleepInterval::count, kAlways)("unit", &SleepInterval::unit, kAlways);
  return t;
})

CORE_ENTITY_RECORD_IMPL(RoleGlobalSetting, [] {
  JsonTable<RoleGlobalSetting> t("RoleGlobalSetting");
  t("count", &RoleGlobalSetting::count, kAlways);
  return t;
})

CORE_ENTITY_RECORD_IMPL(RoleRef, [] {
  JsonTable<RoleRef> t("RoleRef");
  t("id", &RoleRef::id)("name", &RoleRef::name);
  return t;
})

CORE_ENTITY_RECORD_IMPL(RoleSpecificSetting, [] {
  JsonTable<RoleSpecificSetting> t("RoleSpecificSetting");
  t("role", &RoleSpecificSetting::role, kAlways)("count", &RoleSpecificSetting::count, kAlways);
  return t;
})

CORE_ENTITY_RECORD_IMPL(RoleLoginLimit, [] {
  using T = RoleLoginLimit;
  JsonTable<T> t("RoleLoginLimit");
  t("globalSetting", &T::global_setting, kAlways)("specificSetting", &T::specific_setting, kAlways)(
      "enable", &T::enable, kAlways);
  return t;
})

CORE_ENTITY_RECORD_IMPL(UserExpand, [] {
  using T = UserExpand;
  JsonTable<T> t("UserExpand");
  t("needChangePwd", &T::need_change_pwd, kAlways)("noRepeatPwd", &T::no_repeat_pwd, kAlways)(
      "sleepInterval", &T::sleep_interval, kAlways)("needExamine", &T::need_examine, kAlways)(
      "roleLoginLimit", &T::role_login_limit, kAlways);
  return t;
})

std::string LogInSetting::LevelOf(const std::string& log_type) const {
  if (!log_level) return "";
  for (const auto& level : *log_level) {
    if (!level.log_type.is_object()) continue;
    auto it = level.log_type.find(log_type);
    if (it != level.log_type.end() && it->is_boolean() && it->get<bool>()) return level.name;
  }
  return "";
}

}  // namespace core::entity
