// The settings document of a project: one `setting` row with every nested setting as JSON text, in three forms:
// the typed SettingSchema (twelve typed blocks), the untyped SettingSchemaNoStruct that the settings service reads,
// writes and answers, and the view SettingSchemaStruct with typed warning settings.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>

#include "entity/convert.h"
#include "entity/setting_blocks.h"

namespace core::entity {

// Row of table "setting".
struct Setting {
  std::string id;
  std::string name;
  std::optional<std::string> warning;
  std::optional<std::string> log_save_rule;
  std::optional<std::string> email;
  std::optional<std::string> wechat;
  std::optional<std::string> prop_tag;
  std::optional<bool> online_check;
  std::optional<std::string> dingtalk;
  std::optional<std::string> sms;
  std::optional<std::string> rectption_login_page;
  std::optional<bool> not_show_code;
  std::optional<bool> not_show_code_admin;
  std::optional<std::string> login_duration;
  std::optional<std::string> login_limit;
  std::optional<std::string> login_limit_admin;
  std::optional<std::string> logo;
  std::optional<std::string> reception_logo;
  std::optional<std::string> reception_name;
  std::optional<std::string> dashboardconfig;
  std::optional<std::string> nodeconfig;
  std::optional<std::string> mainmenu;
  std::optional<std::string> layout;
  std::optional<std::string> theme;
  std::optional<std::string> custom_page;
  std::optional<std::string> rectption_logout_page;
  std::optional<std::string> layout_mode;
  std::optional<std::string> hik_settings;
  std::optional<std::string> copyright;
  std::optional<std::string> mobile_page;
  std::optional<std::string> mobile_theme;
  std::optional<std::string> rectption_login_next_page;
  std::optional<int64_t> rectption_login_next_page_hangtime;
  std::optional<std::string> background_image;
  std::optional<std::string> loading_image;
  std::optional<std::string> braye_db;
  std::optional<std::string> ysy_settings;
  std::optional<int64_t> no_op_expire;
  std::optional<int64_t> no_op_expire_admin;
  std::optional<std::string> routers;
  std::optional<std::string> ftp_settings;
  std::optional<std::string> press_money;
  std::optional<std::string> error_login;
  std::optional<std::string> error_login_admin;
  std::optional<std::string> password_length;
  std::optional<std::string> no_op_expire_setting;
  std::optional<std::string> no_op_expire_admin_setting;
  std::optional<std::string> language;
  std::optional<std::string> user_expand;
  std::optional<std::string> wechat_ee;
  std::optional<std::string> gis_settings;
  std::optional<bool> safe_request;
  std::optional<bool> reception_system_name;
  std::optional<std::string> scene;
  std::optional<std::string> log;
  std::optional<std::string> i18n;
  std::optional<std::string> dependencies;
  std::optional<std::string> i18n_prop;
  std::optional<std::string> point_table_type;
  CORE_ENTITY_ROW(Setting)
};

enum class SettingForm { kTyped, kUntyped, kView };

template <SettingForm F>
struct BasicSettingSchema;

using SettingSchema = BasicSettingSchema<SettingForm::kTyped>;
using SettingSchemaNoStruct = BasicSettingSchema<SettingForm::kUntyped>;
using SettingSchemaStruct = BasicSettingSchema<SettingForm::kView>;

// The three forms share their members; they differ in the kinds of a few of them.
template <SettingForm F>
struct BasicSettingSchema {
  // Typed blocks in the typed form and the view, plain objects in the untyped form.
  template <class T>
  using Block = std::conditional_t<F == SettingForm::kUntyped, Json, std::optional<T>>;
  // Optional texts, plain texts in the view.
  using OptText = std::conditional_t<F == SettingForm::kView, std::string, std::optional<std::string>>;

  std::string id;
  std::string name;
  std::conditional_t<F == SettingForm::kView, WarningSetting, Json> warning;
  std::optional<std::map<std::string, bool>> log_save_rule;
  Block<Email> email;
  Block<Wechat> wechat;
  std::string prop_tag;
  bool online_check = false;
  Block<Dingtalk> dingtalk;
  Block<Sms> sms;
  Block<RectptionLoginPage> rectption_login_page;
  bool not_show_code = false;
  bool not_show_code_admin = false;
  Block<LoginDuration> login_duration;
  Block<LoginLimit> login_limit;
  Block<LoginLimit> login_limit_admin;
  OptText logo;
  std::string reception_logo;
  std::string reception_name;
  Json dashboardconfig;
  Json nodeconfig;
  Json mainmenu;
  std::string layout;
  Json theme;
  Json custom_page;
  Json rectption_logout_page;
  std::string layout_mode;
  Json hik_settings;
  std::string copyright;
  Json mobile_page;
  Json mobile_theme;
  Json rectption_login_next_page;
  std::optional<int64_t> rectption_login_next_page_hangtime;
  OptText background_image;
  OptText loading_image;
  Json braye_db;
  Json ysy_settings;
  std::optional<int64_t> no_op_expire;
  std::optional<int64_t> no_op_expire_admin;
  Json routers;
  Json ftp_settings;
  Json press_money;
  Block<ErrorLogin> error_login;
  Block<ErrorLogin> error_login_admin;
  Block<PasswordLength> password_length;
  Json no_op_expire_setting;
  Json no_op_expire_admin_setting;
  Json user_expand;
  std::string language;
  Block<WechatEE> wechat_ee;
  Json gis_settings;
  bool safe_request = false;
  bool reception_system_name = false;
  std::string scene;
  Json log;
  Json i18n;
  Json dependencies;
  Json i18n_prop;
  std::string point_table_type;

  // The typed and the untyped form: converters and JSON. Neither has a missing-row text; a null row is refused
  // all the same.
  Result<Setting> ToEntity() const;
  Status FromEntity(const Setting* row);
  Status FromEntity(const Setting& row) { return FromEntity(&row); }
  static const JsonTable<BasicSettingSchema>& JsonFields();
  Json ToJson() const { return JsonFields().Encode(*this); }
  Status FromJson(const Json& j) { return JsonFields().Decode(j, *this); }

  // The view: filled from a typed form; the warning settings are copied through their JSON text.
  Status ToStruct(const SettingSchema& form);
};

// The members each form defines (in setting.cpp).
template <>
Result<Setting> SettingSchema::ToEntity() const;
template <>
Status SettingSchema::FromEntity(const Setting* row);
template <>
const JsonTable<SettingSchema>& SettingSchema::JsonFields();
template <>
Result<Setting> SettingSchemaNoStruct::ToEntity() const;
template <>
Status SettingSchemaNoStruct::FromEntity(const Setting* row);
template <>
const JsonTable<SettingSchemaNoStruct>& SettingSchemaNoStruct::JsonFields();
template <>
Status SettingSchemaStruct::ToStruct(const SettingSchema& form);

}  // namespace core::entity
