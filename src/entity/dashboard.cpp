#include "entity/dashboard.h"

#include "entity/catalog.h"
#include "entity/site.h"
#include "entity/table.h"
#include "entity/user.h"

namespace core::entity {
namespace {

RowTable<Dashboard> DashboardColumns() {
  using R = Dashboard;
  RowTable<R> t("dashboard");
  t.Col(&R::id, "id", Text().Primary().NotNull().Unique(), "画面标识")
      .Col(&R::name, "name", Text().NotNull(), "画面名称")
      .Col(&R::cover, "cover", Text(), "画面图标")
      .Col(&R::need_permission, "needPermission", Text(), "需要的权限")
      .Col(&R::remark, "remark", Text(), "备注")
      .Col(&R::draft_status, "draftStatus", Text(), "画面草稿状态")
      .Col(&R::draft, "draft", Text(), "画面草稿内容")
      .Col(&R::data, "data", Text(), "画面数据")
      .Col(&R::dashboard_model, "dashboardModel", Text(), "dashboardModel")
      .Col(&R::focus, "focus", Boolean(), "关注")
      .Col(&R::is_delete, "isDelete", Boolean(), "回收")
      .Col(&R::not_show_code, "notShowCode", Boolean(), "不显示验证码")
      .Col(&R::create_time, "createTime", TimeCol().NotNull().CreateTime(), "创建时间")
      .Col(&R::modify_time, "modifyTime", TimeCol().UpdateTime(), "修改时间")
      .Col(&R::site_id, "site", Text(24).Index(), "站点ID", "siteID")
      .Attached(&R::site, "site")
      .Col(&R::user_id, "user", Text(24).Index(), "用户ID", "userID")
      .Attached(&R::user, "user")
      .Col(&R::table_id, "table", Text(24).Index(), "工作表ID", "tableID")
      .Attached(&R::table, "table")
      .Col(&R::table_data_id, "tableData", Text().Index(), "工作表记录ID", "tableDataID")
      .Attached(&R::table_data, "tableData")
      .Col(&R::catalog_id, "catalog", Text(24).Index(), "目录ID", "catalogID")
      .Attached(&R::catalog, "catalog")
      .Col(&R::settings, "settings", Text(), "自定义内容")
      .Col(&R::autosave, "autosave", Boolean(), "字段保存")
      .Col(&R::apply_style, "applyStyle", Text(), "应用样式")
      .Col(&R::resource, "resource", Text(), "资源")
      .Col(&R::i18n_prop, "i18nProp", Text(), "i18nProp");
  return t;
}

JsonTable<DashboardSchema> DashboardJson() {
  using S = DashboardSchema;
  JsonTable<S> t("DashboardSchema");
  t("id", &S::id)("name", &S::name)("cover", &S::cover)("needPermission", &S::need_permission)("remark", &S::remark)(
      "draftStatus", &S::draft_status)("draft", &S::draft)("data", &S::data, kOmitNull)(
      "dashboardModel", &S::dashboard_model)("focus", &S::focus)("isDelete", &S::is_delete)(
      "notShowCode", &S::not_show_code)("createTime", &S::create_time)("modifyTime", &S::modify_time)(
      "site", &S::site)("user", &S::user)("tableData", &S::table_data, kObj)("table", &S::table)(
      "catalog", &S::catalog)("settings", &S::settings, kObj)("autosave", &S::autosave)(
      "applyStyle", &S::apply_style, kOmitNull)("resource", &S::resource)("i18nProp", &S::i18n_prop, kObj);
  return t;
}

// The record id of a record object: the text of its non-null "id".
template <class R>
void RecordId(const Json& record, std::string R::*col, R& r) {
  if (!record.is_object()) return;
  auto it = record.find("id");
  if (it != record.end() && !it->is_null()) r.*col = ToString(*it);
}

const Converter<DashboardSchema, Dashboard>& DashboardConv() {
  using S = DashboardSchema;
  using R = Dashboard;
  static const Converter<S, R> c = [] {
    Converter<S, R> c("dashboardSchema", "dashboard");
    c.Copied(&S::id, &R::id)
        .Copied(&S::name, &R::name)
        .Optional(&S::cover, &R::cover)
        .Optional(&S::need_permission, &R::need_permission)
        .Optional(&S::remark, &R::remark)
        .Optional(&S::resource, &R::resource)
        .Optional(&S::draft_status, &R::draft_status)
        .Optional(&S::draft, &R::draft)
        // The page content is stored only when it is a non-empty text, and read back as that text.
        .Custom(
            [](const S& s, R& r) {
              if (s.data.is_string() && !s.data.get_ref<const std::string&>().empty())
                r.data = s.data.get<std::string>();
              return Ok();
            },
            [](const R& r, S& s) {
              if (r.data) s.data = *r.data;
              return Ok();
            })
        .Optional(&S::dashboard_model, &R::dashboard_model)
        .Value(&S::focus, &R::focus, kFromOnly)
        .Value(&S::is_delete, &R::is_delete)
        .Value(&S::not_show_code, &R::not_show_code)
        .Ref(&S::site, &R::site_id, &R::site, "Site")
        .Ref(&S::user, &R::user_id, &R::user, "user")
        .Custom([](const S& s, R& r) { RecordId(s.table_data, &R::table_data_id, r); return Ok(); },
                [](const R& r, S& s) {
                  if (!r.table_data.is_null()) s.table_data = r.table_data;
                  return Ok();
                })
        .Ref(&S::table, &R::table_id, &R::table, "table")
        .Ref(&S::catalog, &R::catalog_id, &R::catalog, "catalog")
        .JsonText(&S::settings, &R::settings, "Settings", kObj | kToNoError)
        .Value(&S::autosave, &R::autosave)
        .Value(&S::apply_style, &R::apply_style)
        .CreateTime(&S::create_time, &R::create_time)
        .CreateTime(&S::modify_time, &R::modify_time)
        .JsonText(&S::i18n_prop, &R::i18n_prop, "I18nProp", kObj | kToSkipOnError);
    return c;
  }();
  return c;
}

RowTable<DashboardStatusFocus> DashboardFocusColumns() {
  using R = DashboardStatusFocus;
  RowTable<R> t("dashboard_focus");
  t.Col(&R::id, "id", Serial(), "", "ID")
      .Col(&R::dashboard_id, "dashboardId", Text().NotNull().UniqueIx("ix_dashboard_user_focus"), "画面唯一标识")
      .Col(&R::user_id, "userId", Text().NotNull().UniqueIx("ix_dashboard_user_focus"), "用户唯一标识")
      .Col(&R::focus, "focus", Boolean(), "关注状态");
  return t;
}

RowTable<DashboardDraft> DashboardDraftColumns() {
  using R = DashboardDraft;
  RowTable<R> t("dashboard_draft");
  t.Col(&R::id, "id", Text().Primary().NotNull().Unique(), "画面草稿标识")
      .Col(&R::version_name, "versionName", Text(), "画面草稿版本名称")
      .Col(&R::remark, "remark", Text(), "备注")
      .Col(&R::draft, "draft", Text(), "画面草稿内容")
      .Col(&R::user_id, "user", Text(24).Index(), "用户ID", "userID")
      .Attached(&R::user, "user")
      .Col(&R::dashboard_id, "dashboard", Text(24).Index(), "画面ID", "dashboardId")
      .Attached(&R::dashboard, "dashboard")
      .Col(&R::canvas, "canvas", Text(), "canvas")
      .Col(&R::username, "username", Text(), "用户名称")
      .Col(&R::create_time, "createTime", TimeCol().NotNull().CreateTime(), "创建时间");
  return t;
}

JsonTable<DashboardDraftSchema> DraftJson() {
  using S = DashboardDraftSchema;
  JsonTable<S> t("DashboardDraftSchema");
  t("id", &S::id)("versionName", &S::version_name)("remark", &S::remark)("draft", &S::draft)("user", &S::user)(
      "dashboard", &S::dashboard)("canvas", &S::canvas)("username", &S::username)("createTime", &S::create_time);
  return t;
}

const Converter<DashboardDraftSchema, DashboardDraft>& DraftConv() {
  using S = DashboardDraftSchema;
  using R = DashboardDraft;
  static const Converter<S, R> c = [] {
    Converter<S, R> c("dashboardDraftSchema", "dashboardDraft");
    c.Copied(&S::id, &R::id)
        .Optional(&S::version_name, &R::version_name)
        .Optional(&S::remark, &R::remark)
        .Optional(&S::canvas, &R::canvas)
        .Optional(&S::username, &R::username)
        .Optional(&S::draft, &R::draft)
        .Ref(&S::user, &R::user_id, &R::user, "user")
        .Ref(&S::dashboard, &R::dashboard_id, &R::dashboard, "dashboard")
        .CreateTime(&S::create_time, &R::create_time);
    return c;
  }();
  return c;
}

RowTable<Component> ComponentColumns() {
  using R = Component;
  RowTable<R> t("component");
  t.Col(&R::id, "id", Text().Primary().NotNull().Unique(), "组件唯一标识")
      .Col(&R::name, "name", Text().NotNull().Unique(), "组件名称")
      .Col(&R::cells, "cells", Text(), "组件配置")
      .Col(&R::user_id, "user", Text(24).Index(), "用户ID", "userID")
      .Attached(&R::user, "user")
      .Col(&R::cell_key, "cellKey", Text(), "组件配置的key")
      .Col(&R::init_layout, "initLayout", Text(), "初始布局")
      .Col(&R::params, "params", Text(), "参数")
      .Col(&R::img_url, "imgUrl", Text(), "图片地址")
      .Col(&R::i18n_prop, "i18nProp", Text(), "i18nProp");
  return t;
}

JsonTable<ComponentSchema> ComponentJson() {
  using S = ComponentSchema;
  JsonTable<S> t("ComponentSchema");
  t("id", &S::id)("name", &S::name)("cells", &S::cells, kObj)("user", &S::user)("cellKey", &S::cell_key)(
      "initLayout", &S::init_layout, kObj)("params", &S::params, kObj)("imgUrl", &S::img_url)(
      "i18nProp", &S::i18n_prop, kObj);
  return t;
}

const Converter<ComponentSchema, Component>& ComponentConv() {
  using S = ComponentSchema;
  using R = Component;
  static const Converter<S, R> c = [] {
    Converter<S, R> c("componentSchema", "component");
    c.Copied(&S::id, &R::id)
        .Copied(&S::name, &R::name)
        .JsonText(&S::cells, &R::cells, "cells", kObj)
        .Optional(&S::cell_key, &R::cell_key)
        .Ref(&S::user, &R::user_id, &R::user, "user")
        .JsonText(&S::init_layout, &R::init_layout, "initLayout", kObj)
        .JsonText(&S::params, &R::params, "params", kObj | kNonEmptyOnly)
        .Optional(&S::img_url, &R::img_url)
        .JsonText(&S::i18n_prop, &R::i18n_prop, "I18nProp", kObj);
    return c;
  }();
  return c;
}

RowTable<I18N> I18NColumns() {
  using R = I18N;
  RowTable<R> t("i18n");
  t.Col(&R::id, "id", Text().Primary().NotNull().Unique(), "配置唯一标识")
      .Col(&R::basic, "basic", Text(), "基础配置")
      .Col(&R::advanced, "advanced", Text(), "高级配置");
  return t;
}

JsonTable<I18NSchema> I18NJson() {
  using S = I18NSchema;
  JsonTable<S> t("I18NSchema");
  t("id", &S::id)("basic", &S::basic, kObj)("advanced", &S::advanced, kObj);
  return t;
}

const Converter<I18NSchema, I18N>& I18NConv() {
  using S = I18NSchema;
  using R = I18N;
  static const Converter<S, R> c = [] {
    Converter<S, R> c("i18nSchema", "i18n");
    c.Copied(&S::id, &R::id)
        .JsonText(&S::basic, &R::basic, "Basic", kObj)
        .JsonText(&S::advanced, &R::advanced, "Advanced", kObj);
    return c;
  }();
  return c;
}

}  // namespace

CORE_ENTITY_ROW_IMPL(Dashboard, "dashboard", DashboardColumns)
CORE_ENTITY_FORM_NOFAIL_IMPL(DashboardSchema, Dashboard, DashboardConv, DashboardJson)
CORE_ENTITY_ROW_IMPL(DashboardStatusFocus, "dashboard_focus", DashboardFocusColumns)
CORE_ENTITY_ROW_IMPL(DashboardDraft, "dashboard_draft", DashboardDraftColumns)
CORE_ENTITY_FORM_NOFAIL_IMPL(DashboardDraftSchema, DashboardDraft, DraftConv, DraftJson)
CORE_ENTITY_ROW_IMPL(Component, "component", ComponentColumns)
CORE_ENTITY_FORM_IMPL(ComponentSchema, Component, ComponentConv, ComponentJson)
CORE_ENTITY_ROW_IMPL(I18N, "i18n", I18NColumns)
CORE_ENTITY_FORM_IMPL(I18NSchema, I18N, I18NConv, I18NJson)

}  // namespace core::entity
