// The four plain catalogs of the front end: themes, script settings, tree structures and resource types. Each is
// a store over its table, the catalog service with the catalog's departures from the common rules, and the
// handler group.
#pragma once

#include "dashboard/catalog_api.h"
#include "dashboard/catalog_service.h"
#include "dashboard/catalog_store.h"
#include "dashboard/resource_type.h"
#include "entity/safe_zone.h"
#include "entity/site.h"

namespace core::dashboard {

// Catalogs whose row type has an API form with converters.
template <class F, class R, CatalogRules rules = CatalogRules{}>
struct FormTraits {
  using Form = F;
  using Row = R;
  static constexpr CatalogRules kRules = rules;
  static Result<Row> ToRow(const Form& f) { return f.ToEntity(); }
  static Result<Form> FromRow(const Row& r) {
    Form f;
    if (auto st = f.FromEntity(r); !st) return Fail(st.error());
    return f;
  }
};

using ThemeTraits = FormTraits<entity::ThemeSchema, entity::Theme>;
using ScriptSettingTraits = FormTraits<entity::ScriptSettingSchema, entity::ScriptSetting>;
// A tree structure is named by its name: created under it, and a later rename keeps the id.
using TreeStructTraits = FormTraits<entity::TreeStructSchema, entity::TreeStruct, CatalogRules{.id_is_name = true}>;

// The resource type is its own API form: nothing is converted.
struct ResourceTypeTraits {
  using Form = ResourceType;
  using Row = ResourceType;
  static constexpr CatalogRules kRules{.replace_checks_always = true,
                                       .delete_unknown_ok = true,
                                       .patch_expands_dots = false,
                                       .null_empty_list = true,
                                       .write_by_id = true};
  static Result<Row> ToRow(const Form& f) { return f; }
  static Result<Form> FromRow(const Row& r) { return r; }
};

using ThemeStore = CatalogStore;
using ThemeService = CatalogService<ThemeTraits>;
using ThemeAPI = CatalogAPI<ThemeService>;
using ScriptSettingStore = CatalogStore;
using ScriptSettingService = CatalogService<ScriptSettingTraits>;
using ScriptSettingAPI = CatalogAPI<ScriptSettingService>;
using TreeStructStore = CatalogStore;
using TreeStructService = CatalogService<TreeStructTraits>;
using TreeStructAPI = CatalogAPI<TreeStructService>;
using ResourceTypeStore = CatalogStore;
using ResourceTypeService = CatalogService<ResourceTypeTraits>;
using ResourceTypeAPI = CatalogAPI<ResourceTypeService>;

}  // namespace core::dashboard
