#include "entity/catalog.h"

#include "entity/site.h"
#include "entity/user.h"

namespace core::entity {
namespace {

RowTable<Catalog> CatalogColumns() {
  using R = Catalog;
  RowTable<R> t("catalog");
  t.Col(&R::id, "id", Text().Primary().NotNull().Unique(), "目录唯一标识")
      .Col(&R::name, "name", Text().NotNull(), "目录名称")
      .Col(&R::type, "type", Text(), "类型")
      .Col(&R::user_id, "user", Text(24).Index(), "用户ID", "userID")
      .Attached(&R::user, "user")
      .Col(&R::parent, "parent", Text(), "父级部门")
      .Attached(&R::parent_obj, "parentObj")
      .Col(&R::order, "order", Float(), "排序")
      .Col(&R::create_time, "createTime", TimeCol().NotNull().CreateTime(), "创建时间")
      .Col(&R::site_id, "site", Text(24).Index(), "站点ID", "siteID")
      .Attached(&R::site, "site")
      .Col(&R::i18n_prop, "i18nProp", Text(), "i18nProp");
  return t;
}

JsonTable<CatalogSchema> CatalogFormJson() {
  using S = CatalogSchema;
  JsonTable<S> t("CatalogSchema");
  t("id", &S::id)("name", &S::name)("type", &S::type)("user", &S::user)("parentId", &S::parent_id)(
      "parent", &S::parent, kOmitNull)("order", &S::order)("createTime", &S::create_time)("site", &S::site)(
      "i18nProp", &S::i18n_prop, kObj);
  return t;
}

const Converter<CatalogSchema, Catalog>& CatalogConv() {
  using S = CatalogSchema;
  using R = Catalog;
  static const Converter<S, R> c = [] {
    Converter<S, R> c("catalogSchema", "catalog");
    c.Copied(&S::id, &R::id)
        .Copied(&S::name, &R::name)
        .Optional(&S::type, &R::type)
        // Only a parent object with a text id names the parent; `parentId` is never read.
        .Custom(
            [](const S& s, R& r) {
              if (s.parent.is_object()) {
                auto it = s.parent.find("id");
                if (it != s.parent.end() && it->is_string()) r.parent = it->get<std::string>();
              }
              return Ok();
            },
            [](const R& r, S& s) {
              s.parent_id = r.parent;
              if (!r.parent_obj.is_null()) s.parent = r.parent_obj;
              return Ok();
            })
        .Ref(&S::user, &R::user_id, &R::user, "user")
        .Value(&S::order, &R::order)
        .CreateTime(&S::create_time, &R::create_time)
        .Ref(&S::site, &R::site_id, &R::site, Words("Site", "Catalog field Site err, {}"))
        .JsonText(&S::i18n_prop, &R::i18n_prop, Words("I18nProp", "Catalog field I18nProp err, {}"),
                  kObj | kToSkipOnError);
    return c;
  }();
  return c;
}

}  // namespace

CORE_ENTITY_ROW_IMPL(Catalog, "catalog", CatalogColumns)
CORE_ENTITY_FORM_NOFAIL_IMPL(CatalogSchema, Catalog, CatalogConv, CatalogFormJson)

}  // namespace core::entity
