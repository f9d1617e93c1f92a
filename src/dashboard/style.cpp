/*
 * Describes how a style travels between its API form, its database row and its JSON keys.
 * StyleColumns lays out the table, StyleJson names the form's keys, and StyleConv pairs form
 * members with row members in both directions. The two macro lines at the end bind these builders
 * to the types, which is what gives the style service its ToEntity, FromEntity and row model.
 */
#include "dashboard/style.h"

#include "entity/row.h"

namespace core::dashboard {
namespace {

entity::RowTable<Style> StyleColumns() {
  using entity::Boolean;
  using entity::JsonCol;
  using entity::Text;
  using R = Style;
  // The table name is a string_view constant, and std::string has no implicit conversion from one,
  // hence the explicit construction.
  entity::RowTable<R> t{std::string(StyleTable)};
  t.Col(&R::id, "id", Text().Primary().NotNull().Unique(), "唯一标识")
      .Col(&R::name, "name", Text().NotNull().Unique(), "名称")
      .Col(&R::code, "code", JsonCol(), "代码")
      .Col(&R::config, "config", JsonCol(), "配置")
      .Col(&R::is_dark, "isDark", Boolean(), "是否深色")
      .Col(&R::primary, "primary", JsonCol(), "")
      .Col(&R::chart, "chart", JsonCol(), "");
  return t;
}

entity::JsonTable<StyleSchema> StyleJson() {
  using entity::kObj;
  using S = StyleSchema;
  entity::JsonTable<S> t("StyleSchema");
  t("id", &S::id)("name", &S::name)("code", &S::code, kObj)("config", &S::config, kObj)("isDark", &S::is_dark)(
      "primary", &S::primary, kObj)("chart", &S::chart, kObj);
  return t;
}

const entity::Converter<StyleSchema, Style>& StyleConv() {
  using entity::kNonEmptyOnly;
  using entity::kObj;
  using S = StyleSchema;
  using R = Style;
  static const entity::Converter<S, R> c = [] {
    entity::Converter<S, R> c("styleSchema", "style");
    // kNonEmptyOnly keeps an empty object out of the row: a config of {} leaves the column unset,
    // while {"a":1} is stored as text.
    c.Copied(&S::id, &R::id)
        .Copied(&S::name, &R::name)
        .JsonText(&S::code, &R::code, "Code", kObj | kNonEmptyOnly)
        .JsonText(&S::config, &R::config, "Config", kObj | kNonEmptyOnly)
        .Value(&S::is_dark, &R::is_dark)
        .JsonText(&S::primary, &R::primary, "Primary", kObj | kNonEmptyOnly)
        .JsonText(&S::chart, &R::chart, "Chart", kObj | kNonEmptyOnly);
    return c;
  }();
  return c;
}

}  // namespace

CORE_ENTITY_ROW_IMPL(Style, StyleTable, StyleColumns)
CORE_ENTITY_FORM_IMPL(StyleSchema, Style, StyleConv, StyleJson)

}  // namespace core::dashboard
