/*
 * Maps sites, themes and tree structures between database rows and the forms exchanged as JSON.
 * Each kind has a column table for its row, a key table for its form and a converter joining the
 * two, and the macros at the end bind these to the structs. A member therefore has to be listed in
 * all three places to travel from JSON to the database and back. The converters are built once and
 * shared, while the column and key builders return a new table on each call.
 */
#include "entity/site.h"

#include "entity/dashboard.h"

namespace core::entity {
namespace {

RowTable<Site> SiteColumns() {
  using R = Site;
  RowTable<R> t("site");
  // The id column and the attached object share the name "dashboard", and likewise "theme"; the
  // extra last argument gives the id column a further name of its own. Only the id is a column,
  // the object is attached to the row.
  t.Col(&R::id, "id", Text().Primary().NotNull().Unique(), "站点唯一标识")
      .Col(&R::name, "name", Text().NotNull().Unique(), "站点名称")
      .Col(&R::terminal, "terminal", Text(), "适配终端")
      .Col(&R::terminal_type, "terminalType", Text(), "终端型号")
      .Col(&R::terminal_size, "terminalSize", Text(), "终端尺寸")
      .Col(&R::dashboard_id, "dashboard", Text(24).Index(), "画面ID", "dashboardId")
      .Attached(&R::dashboard, "dashboard")
      .Col(&R::theme_id, "theme", Text(24).Index(), "主题ID", "themeID")
      .Attached(&R::theme, "theme")
      .Col(&R::create_time, "createTime", TimeCol().NotNull().CreateTime(), "创建时间")
      .Col(&R::routes, "routes", Text(), "路由配置")
      .Col(&R::home_route, "homeRoute", Text(), "主路径")
      .Col(&R::is_default, "isDefault", Boolean(), "是否默认")
      .Col(&R::settings, "settings", Text(), "参数配置")
      .Col(&R::i18n_prop, "i18nProp", Text(), "i18nProp");
  return t;
}

JsonTable<SiteSchema> SiteJson() {
  using S = SiteSchema;
  JsonTable<S> t("SiteSchema");
  // The keys flagged kObj or kList are the Json members, which the row keeps as text. "dashboard"
  // and "theme" carry whole nested forms here, not ids.
  t("id", &S::id)("name", &S::name)("terminal", &S::terminal)("terminalType", &S::terminal_type)(
      "terminalSize", &S::terminal_size, kObj)("dashboard", &S::dashboard)("theme", &S::theme)(
      "createTime", &S::create_time)("routes", &S::routes, kList)("homeRoute", &S::home_route, kObj)(
      "isDefault", &S::is_default)("settings", &S::settings, kObj)("i18nProp", &S::i18n_prop, kObj);
  return t;
}

const Converter<SiteSchema, Site>& SiteConv() {
  using S = SiteSchema;
  using R = Site;
  // A function-local static is initialised on the first call, even with several threads, so the
  // returned reference stays valid for later callers.
  static const Converter<S, R> c = [] {
    Converter<S, R> c("siteSchema", "site");
    // The step chosen follows the types on both sides: Optional joins a plain string to an
    // optional column, Value joins two optionals, and Ref ties a nested form to both the id and
    // the attached object. The kObj and kList flags repeat those of the key table, so change them
    // together.
    c.Copied(&S::id, &R::id)
        .Copied(&S::name, &R::name)
        .Optional(&S::terminal, &R::terminal)
        .Optional(&S::terminal_type, &R::terminal_type)
        .Ref(&S::dashboard, &R::dashboard_id, &R::dashboard, "dashboard")
        .Ref(&S::theme, &R::theme_id, &R::theme, "Theme")
        .JsonText(&S::terminal_size, &R::terminal_size, "TerminalSize", kObj)
        .JsonText(&S::routes, &R::routes, "Routes", kList)
        .CreateTime(&S::create_time, &R::create_time)
        .Value(&S::is_default, &R::is_default)
        .JsonText(&S::home_route, &R::home_route, "HomeRoute", kObj)
        .JsonText(&S::settings, &R::settings, Words("{}", "settings"), kObj | kEmptyWhenAbsent)
        .JsonText(&S::i18n_prop, &R::i18n_prop, "I18nProp", kObj);
    return c;
  }();
  return c;
}

RowTable<Theme> ThemeColumns() {
  using R = Theme;
  RowTable<R> t("theme");
  // Unlike the other JSON texts in these rows, config is a plain string, so the row has no null
  // state for it.
  t.Col(&R::id, "id", Text().Primary().NotNull().Unique(), "主题唯一标识")
      .Col(&R::name, "name", Text().NotNull().Unique(), "主题名称")
      .Col(&R::config, "config", Text(), "配置")
      .Col(&R::theme_type, "themeType", Text(), "主题类型")
      .Col(&R::i18n_prop, "i18nProp", Text(), "i18nProp");
  return t;
}

JsonTable<ThemeSchema> ThemeJson() {
  using S = ThemeSchema;
  JsonTable<S> t("ThemeSchema");
  t("id", &S::id)("name", &S::name)("config", &S::config, kObj)("themeType", &S::theme_type)(
      "i18nProp", &S::i18n_prop, kObj);
  return t;
}

const Converter<ThemeSchema, Theme>& ThemeConv() {
  using S = ThemeSchema;
  using R = Theme;
  static const Converter<S, R> c = [] {
    Converter<S, R> c("themeSchema", "theme");
    c.Copied(&S::id, &R::id)
        .Copied(&S::name, &R::name)
        .JsonText(&S::config, &R::config, "config", kObj)
        .Optional(&S::theme_type, &R::theme_type)
        .JsonText(&S::i18n_prop, &R::i18n_prop, "I18nProp", kObj);
    return c;
  }();
  return c;
}

RowTable<TreeStruct> TreeColumns() {
  using R = TreeStruct;
  RowTable<R> t("tree_struct");
  t.Col(&R::id, "id", Text().Primary().NotNull().Unique(), "树形结构唯一标识")
      .Col(&R::name, "name", Text().NotNull().Unique(), "树形结构名称")
      .Col(&R::data, "data", Text(), "配置");
  return t;
}

JsonTable<TreeStructSchema> TreeJson() {
  using S = TreeStructSchema;
  JsonTable<S> t("TreeStructSchema");
  // data is a string on both sides, so a text such as {"a":1} travels as one JSON string and not
  // as a nested object.
  t("id", &S::id)("name", &S::name)("data", &S::data);
  return t;
}

const Converter<TreeStructSchema, TreeStruct>& TreeConv() {
  using S = TreeStructSchema;
  using R = TreeStruct;
  static const Converter<S, R> c = [] {
    Converter<S, R> c("treeStructSchema", "TreeStruct");
    c.Copied(&S::id, &R::id).Copied(&S::name, &R::name).Copied(&S::data, &R::data);
    return c;
  }();
  return c;
}

}  // namespace

// The builders have internal linkage, so the macros must be expanded in this source. Each row
// macro repeats the table name given to its column builder.
CORE_ENTITY_ROW_IMPL(Site, "site", SiteColumns)
CORE_ENTITY_FORM_IMPL(SiteSchema, Site, SiteConv, SiteJson)
CORE_ENTITY_ROW_IMPL(Theme, "theme", ThemeColumns)
CORE_ENTITY_FORM_IMPL(ThemeSchema, Theme, ThemeConv, ThemeJson)
CORE_ENTITY_ROW_IMPL(TreeStruct, "tree_struct", TreeColumns)
CORE_ENTITY_FORM_IMPL(TreeStructSchema, TreeStruct, TreeConv, TreeJson)

}  // namespace core::entity
