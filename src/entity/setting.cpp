#include "entity/setting.h"

namespace core::entity {
namespace {

RowTable<Setting> SettingColumns() {
  using R = Setting;
  RowTable<R> t("setting");
  t.Col(&R::id, "id", Text().Primary().NotNull().Unique(), "系统配置唯一标识")
      .Col(&R::name, "name", Text().NotNull().Unique(), "系统配置名称")
      .Col(&R::warning, "warning", Text(), "报警配置")
      .Col(&R::log_save_rule, "logSaveRule", Text(), "操作日志保存策略")
      .Col(&R::email, "email", Text(), "邮箱配置")
      .Col(&R::wechat, "wechat", Text(), "微信配置")
      .Col(&R::prop_tag, "propTag", Text(), "数据点")
      .Col(&R::online_check, "onlineCheck", Boolean(), "在线")
      .Col(&R::dingtalk, "dingtalk", Text(), "钉钉配置")
      .Col(&R::sms, "sms", Text(), "短信配置")
      .Col(&R::rectption_login_page, "rectption_login_page", Text(), "登录页配置")
      .Col(&R::not_show_code, "notShowCode", Boolean(), "不显示台前台验证码")
      .Col(&R::not_show_code_admin, "notShowCodeAdmin", Boolean(), "不显示后台验证码")
      .Col(&R::login_duration, "loginDuration", Text(), "登录有效期配置")
      .Col(&R::login_limit, "loginLimit", Text(), "前台登录人数配置")
      .Col(&R::login_limit_admin, "loginLimitAdmin", Text(), "后台登录人数配置")
      .Col(&R::logo, "logo", Text(), "logo图标")
      .Col(&R::reception_logo, "reception_logo", Text(), "登录图标")
      .Col(&R::reception_name, "reception_name", Text(), "登录名称")
      .Col(&R::dashboardconfig, "dashboardconfig", Text(), "画面配置")
      .Col(&R::nodeconfig, "nodeconfig", Text(), "资产配置")
      .Col(&R::mainmenu, "mainmenu", Text(), "主菜单配置")
      .Col(&R::layout, "layout", Text(), "布局")
      .Col(&R::theme, "theme", Text(), "主题配置")
      .Col(&R::custom_page, "customPage", Text(), "自定义配置")
      .Col(&R::rectption_logout_page, "rectption_logout_page", Text(), "登出页配置")
      .Col(&R::layout_mode, "layout_mode", Text(), "布局模式")
      .Col(&R::hik_settings, "hikSettings", Text(), "Hik配置")
      .Col(&R::copyright, "copyright", Text(), "版权")
      .Col(&R::mobile_page, "mobilePage", Text(), "移动端主页配置")
      .Col(&R::mobile_theme, "mobileTheme", Text(), "移动端主题")
      .Col(&R::rectption_login_next_page, "rectption_login_next_page", Text(), "下一个登录页")
      .Col(&R::rectption_login_next_page_hangtime, "rectption_login_next_page_hangtime", Integer(), "下一个登录页")
      .Col(&R::background_image, "backgroundImage", Text(), "背景图片")
      .Col(&R::loading_image, "loadingImage", Text(), "加载图片")
      .Col(&R::braye_db, "brayeDb", Text(), "brayeDb配置")
      .Col(&R::ysy_settings, "ysySettings", Text(), "ysy配置")
      .Col(&R::no_op_expire, "noOpExpire", Integer(), "不操作超时时间长度")
      .Col(&R::no_op_expire_admin, "noOpExpireAdmin", Integer(), "不操作超时时间长度(中台)")
      .Col(&R::routers, "routers", Text(), "routes")
      .Col(&R::ftp_settings, "ftpSettings", Text(), "ftpSettings")
      .Col(&R::press_money, "pressMoney", Text(), "pressMoney")
      .Col(&R::error_login, "errorLogin", Text(), "登录错误次数配置")
      .Col(&R::error_login_admin, "errorLoginAdmin", Text(), "登录错误次数配置(中台)")
      .Col(&R::password_length, "passwordLength", Text(), "密码长度")
      .Col(&R::no_op_expire_setting, "noOpExpireSetting", Text(), "NoOpExpireSetting")
      .Col(&R::no_op_expire_admin_setting, "noOpExpireAdminSetting", Text(), "NoOpExpireAdminSetting")
      .Col(&R::language, "language", Text(), "语言")
      .Col(&R::user_expand, "userExpand", Text(), "userExpand")
      .Col(&R::wechat_ee, "wechatEE", Text(), "企业微信")
      .Col(&R::gis_settings, "gisSettings", Text(), "gisSettings")
      .Col(&R::safe_request, "safeRequest", Boolean(), "安全请求")
      .Col(&R::reception_system_name, "reception_system_name", Boolean(), "前台系统名称")
      .Col(&R::scene, "scene", Text(), "场景")
      .Col(&R::log, "log", Text(), "日志")
      .Col(&R::i18n, "i18n", Text(), "国际化配置")
      .Col(&R::dependencies, "dependencies", Text(), "依赖")
      .Col(&R::i18n_prop, "i18nProp", Text(), "i18nProp")
      .Col(&R::point_table_type, "pointTableType", Text(), "点表类型");
  return t;
}

// Keys of the typed and the untyped form; "always" keys are written also when empty.
template <SettingForm F>
JsonTable<BasicSettingSchema<F>> FormJson(const char* name) {
  using S = BasicSettingSchema<F>;
  constexpr unsigned block = F == SettingForm::kUntyped ? kObj : 0u;
  JsonTable<S> t(name);
  t("id", &S::id, kAlways)("name", &S::name, kAlways)("warning", &S::warning, kAlways | kObj)(
      "logSaveRule", &S::log_save_rule, kAlways)("email", &S::email, kAlways | block)(
      "wechat", &S::wechat, kAlways | block)("propTag", &S::prop_tag, kAlways)(
      "onlineCheck", &S::online_check, kAlways)("dingtalk", &S::dingtalk, kAlways | block)(
      "sms", &S::sms, kAlways | block)("rectption_login_page", &S::rectption_login_page, kAlways | block)(
      "notShowCode", &S::not_show_code, kAlways)("notShowCodeAdmin", &S::not_show_code_admin, kAlways)(
      "loginDuration", &S::login_duration, kAlways | block)("loginLimit", &S::login_limit, kAlways | block)(
      "loginLimitAdmin", &S::login_limit_admin, kAlways | block)("logo", &S::logo, kOmitNull)(
      "reception_logo", &S::reception_logo)("reception_name", &S::reception_name)(
      "dashboardconfig", &S::dashboardconfig, kObj)("nodeconfig", &S::nodeconfig, kObj)(
      "mainmenu", &S::mainmenu, kList)("layout", &S::layout)("theme", &S::theme, kObj)(
      "customPage", &S::custom_page, kObj)("rectption_logout_page", &S::rectption_logout_page, kObj)(
      "layout_mode", &S::layout_mode)("hikSettings", &S::hik_settings, kObj)("copyright", &S::copyright)(
      "mobilePage", &S::mobile_page, kObj)("mobileTheme", &S::mobile_theme, kObj)(
      "rectption_login_next_page", &S::rectption_login_next_page, kObj)(
      "rectption_login_next_page_hangtime", &S::rectption_login_next_page_hangtime)(
      "backgroundImage", &S::background_image, kOmitNull)("loadingImage", &S::loading_image, kOmitNull)(
      "brayeDb", &S::braye_db, kObj)("ysySettings", &S::ysy_settings, kObj)("noOpExpire", &S::no_op_expire)(
      "noOpExpireAdmin", &S::no_op_expire_admin)("routers", &S::routers, kList)(
      "ftpSettings", &S::ftp_settings, kObj)("pressMoney", &S::press_money, kObj)(
      "errorLogin", &S::error_login, block)("errorLoginAdmin", &S::error_login_admin, block)(
      "passwordLength", &S::password_length, block)("noOpExpireSetting", &S::no_op_expire_setting, kObj)(
      "noOpExpireAdminSetting", &S::no_op_expire_admin_setting, kObj)("userExpand", &S::user_expand, kObj)(
      "language", &S::language)("wechatEE", &S::wechat_ee, block)("gisSettings", &S::gis_settings, kObj)(
      "safeRequest", &S::safe_request, kAlways)("reception_system_name", &S::reception_system_name, kAlways)(
      "scene", &S::scene)("log", &S::log, kObj)("i18n", &S::i18n, kObj)(
      "dependencies", &S::dependencies, kAlways | kObj)("i18nProp", &S::i18n_prop, kObj)(
      "pointTableType", &S::point_table_type);
  return t;
}

template <SettingForm F>
Converter<BasicSettingSchema<F>, Setting> SettingBuildConverter() {
  using S = BasicSettingSchema<F>;
  using R = Setting;
  constexpr bool kTyped = F == SettingForm::kTyped;
  // A block column of the typed form decodes into the empty block made first, a stored null leaving it; the
  // untyped form reads every block as a plain object.
  constexpr unsigned kBlock = kTyped ? unsigned{kNullKeeps} : unsigned{kObj};
  Converter<S, R> c("settingSchema", "setting");
  // The typed form always carries its twelve blocks, zero-valued when the row has nothing for them.
  if constexpr (kTyped) {
    c.Custom({}, [](const R&, S& s) {
      s.email.emplace();
      s.wechat.emplace();
      s.wechat_ee.emplace();
      s.dingtalk.emplace();
      s.sms.emplace();
      s.rectption_login_page.emplace();
      s.login_duration.emplace();
      s.login_limit.emplace();
      s.login_limit_admin.emplace();
      s.error_login.emplace();
      s.error_login_admin.emplace();
      s.password_length.emplace();
      return Ok();
    });
  }
  // The flags are always written to the row, false included.
  auto flag = [&c](bool S::*api, std::optional<bool> R::*col) {
    c.Custom(
        [api, col](const S& s, R& r) {
          r.*col = s.*api;
          return Ok();
        },
        [api, col](const R& r, S& s) {
          if (r.*col) s.*api = *(r.*col);
          return Ok();
        });
  };
  c.Copied(&S::id, &R::id)
      .Copied(&S::name, &R::name)
      .Optional(&S::prop_tag, &R::prop_tag)
      .Value(&S::logo, &R::logo)
      .Optional(&S::reception_logo, &R::reception_logo)
      .Optional(&S::reception_name, &R::reception_name)
      .Optional(&S::layout, &R::layout)
      .Optional(&S::layout_mode, &R::layout_mode)
      .Optional(&S::copyright, &R::copyright)
      .Optional(&S::language, &R::language)
      .Optional(&S::scene, &R::scene)
      .Optional(&S::point_table_type, &R::point_table_type)
      .Value(&S::background_image, &R::background_image)
      .Value(&S::loading_image, &R::loading_image)
      .JsonText(&S::warning, &R::warning, "warning", kObj)
      .JsonText(&S::log_save_rule, &R::log_save_rule, "logSaveRule")
      .JsonText(&S::log, &R::log, "LogInSetting", kObj)
      .JsonText(&S::i18n, &R::i18n, "I18N", kObj)
      .JsonText(&S::dependencies, &R::dependencies, "Dependencies", kObj)
      .JsonText(&S::dashboardconfig, &R::dashboardconfig, "dashboardconfig", kObj)
      .JsonText(&S::nodeconfig, &R::nodeconfig, "nodeconfig", kObj)
      .JsonText(&S::theme, &R::theme, "theme", kObj)
      .JsonText(&S::custom_page, &R::custom_page, "customPage", kObj)
      .JsonText(&S::rectption_logout_page, &R::rectption_logout_page, "rectption_logout_page", kObj)
      .JsonText(&S::hik_settings, &R::hik_settings, "hikSettings", kObj)
      .JsonText(&S::mobile_page, &R::mobile_page, "mobilePage", kObj)
      .JsonText(&S::mobile_theme, &R::mobile_theme, "MobileTheme", kObj)
      .JsonText(&S::braye_db, &R::braye_db, "brayeDb", kObj)
      .JsonText(&S::ftp_settings, &R::ftp_settings, "FtpSettings", kObj)
      .JsonText(&S::press_money, &R::press_money, "PressMoney", kObj)
      .JsonText(&S::routers, &R::routers, "Routes", kList)
      .JsonText(&S::ysy_settings, &R::ysy_settings, "ysySettings", kObj);
  flag(&S::online_check, &R::online_check);
  flag(&S::not_show_code, &R::not_show_code);
  flag(&S::not_show_code_admin, &R::not_show_code_admin);
  flag(&S::safe_request, &R::safe_request);
  flag(&S::reception_system_name, &R::reception_system_name);
  c.Value(&S::rectption_login_next_page_hangtime, &R::rectption_login_next_page_hangtime)
      .Value(&S::no_op_expire, &R::no_op_expire)
      .Value(&S::no_op_expire_admin, &R::no_op_expire_admin)
      .JsonText(&S::rectption_login_next_page, &R::rectption_login_next_page, "Rectption_login_next_page", kObj)
      .JsonText(&S::mainmenu, &R::mainmenu, "mainmenu", kList)
      .JsonText(&S::email, &R::email, "email", kBlock)
      .JsonText(&S::wechat, &R::wechat, "wechat", kBlock)
      .JsonText(&S::wechat_ee, &R::wechat_ee, "WechatEE", kBlock)
      .JsonText(&S::dingtalk, &R::dingtalk, "dingtalk", kBlock)
      .JsonText(&S::sms, &R::sms, "sms", kBlock)
      .JsonText(&S::rectption_login_page, &R::rectption_login_page, "rectption_login_page", kBlock)
      .JsonText(&S::login_limit, &R::login_limit, "loginLimit", kBlock)
      // A stored null clears these two blocks in the typed form.
      .JsonText(&S::login_limit_admin, &R::login_limit_admin, "loginLimitAdmin", kTyped ? 0u : kObj)
      .JsonText(&S::login_duration, &R::login_duration, "loginDuration", kTyped ? 0u : kObj)
      .JsonText(&S::error_login, &R::error_login, "ErrorLogin", kBlock)
      .JsonText(&S::error_login_admin, &R::error_login_admin, "ErrorLoginAdmin", kBlock)
      .JsonText(&S::password_length, &R::password_length, "PasswordLength", kBlock)
      .JsonText(&S::no_op_expire_admin_setting, &R::no_op_expire_admin_setting, "NoOpExpireAdminSetting", kObj)
      .JsonText(&S::gis_settings, &R::gis_settings, "GisSettings", kObj)
      .JsonText(&S::no_op_expire_setting, &R::no_op_expire_setting, "NoOpExpireSetting", kObj)
      .JsonText(&S::user_expand, &R::user_expand, "UserExpand", kObj)
      .JsonText(&S::i18n_prop, &R::i18n_prop, "I18nProp", kObj);
  return c;
}

const Converter<SettingSchema, Setting>& SettingTypedConv() {
  static const auto c = SettingBuildConverter<SettingForm::kTyped>();
  return c;
}
const Converter<SettingSchemaNoStruct, Setting>& SettingUntypedConv() {
  static const auto c = SettingBuildConverter<SettingForm::kUntyped>();
  return c;
}

}  // namespace

CORE_ENTITY_ROW_IMPL(Setting, "setting", SettingColumns)

template <>
Result<Setting> SettingSchema::ToEntity() const {
  return SettingTypedConv().ToEntity(*this);
}
template <>
Status SettingSchema::FromEntity(const Setting* row) {
  return SettingTypedConv().FromEntity(row, *this);
}
template <>
const JsonTable<SettingSchema>& SettingSchema::JsonFields() {
  static const auto t = FormJson<SettingForm::kTyped>("SettingSchema");
  return t;
}

template <>
Result<Setting> SettingSchemaNoStruct::ToEntity() const {
  return SettingUntypedConv().ToEntity(*this);
}
template <>
Status SettingSchemaNoStruct::FromEntity(const Setting* row) {
  return SettingUntypedConv().FromEntity(row, *this);
}
template <>
const JsonTable<SettingSchemaNoStruct>& SettingSchemaNoStruct::JsonFields() {
  static const auto t = FormJson<SettingForm::kUntyped>("SettingSchemaNoStruct");
  return t;
}

template <>
Status SettingSchemaStruct::ToStruct(const SettingSchema& f) {
  id = f.id;
  name = f.name;
  // The warning settings go through their JSON text into a fresh block.
  warning = WarningSetting{};
  if (!f.warning.is_null()) {
    auto text = EncodeJson(f.warning);
    if (!text) return Fail(Errorf(fmt::format("unable to marshal src: {}", text.error().Text())));
    if (auto st = FromJsonText(*text, warning); !st)
      return Fail(Errorf(fmt::format("unable to unmarshal into dst: {}", st.error().Text())));
  }
  log_save_rule = f.log_save_rule;
  email = f.email;
  wechat = f.wechat;
  prop_tag = f.prop_tag;
  online_check = f.online_check;
  dingtalk = f.dingtalk;
  sms = f.sms;
  rectption_login_page = f.rectption_login_page;
  not_show_code = f.not_show_code;
  not_show_code_admin = f.not_show_code_admin;
  login_duration = f.login_duration;
  login_limit = f.login_limit;
  login_limit_admin = f.login_limit_admin;
  logo = f.logo.value_or("");
  reception_logo = f.reception_logo;
  reception_name = f.reception_name;
  dashboardconfig = f.dashboardconfig;
  nodeconfig = f.nodeconfig;
  mainmenu = f.mainmenu;
  layout = f.layout;
  theme = f.theme;
  custom_page = f.custom_page;
  rectption_logout_page = f.rectption_logout_page;
  layout_mode = f.layout_mode;
  hik_settings = f.hik_settings;
  copyright = f.copyright;
  mobile_page = f.mobile_page;
  mobile_theme = f.mobile_theme;
  rectption_login_next_page = f.rectption_login_next_page;
  rectption_login_next_page_hangtime = f.rectption_login_next_page_hangtime;
  background_image = f.background_image.value_or("");
  loading_image = f.loading_image.value_or("");
  braye_db = f.braye_db;
  ysy_settings = f.ysy_settings;
  no_op_expire = f.no_op_expire;
  no_op_expire_admin = f.no_op_expire_admin;
  routers = f.routers;
  ftp_settings = f.ftp_settings;
  press_money = f.press_money;
  error_login = f.error_login;
  error_login_admin = f.error_login_admin;
  password_length = f.password_length;
  no_op_expire_setting = f.no_op_expire_setting;
  no_op_expire_admin_setting = f.no_op_expire_admin_setting;
  user_expand = f.user_expand;
  language = f.language;
  wechat_ee = f.wechat_ee;
  gis_settings = f.gis_settings;
  safe_request = f.safe_request;
  reception_system_name = f.reception_system_name;
  scene = f.scene;
  log = f.log;
  i18n = f.i18n;
  dependencies = f.dependencies;
  i18n_prop = f.i18n_prop;
  point_table_type = f.point_table_type;
  return Ok();
}

}  // namespace core::entity
