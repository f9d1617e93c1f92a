// The service of styles: the catalog service with the style's own rules. A replacement always checks the name (a
// body without one is refused), a change checks a name only when it sends one; both write by the path id, a change
// only the columns it sets, a replacement every column. Deleting an id that names no style succeeds. A change's
// body names whole columns (no dotted keys).
#pragma once

#include "dashboard/catalog_service.h"
#include "dashboard/style.h"
#include "dashboard/style_store.h"

namespace core::dashboard {

struct StyleTraits {
  using Form = StyleSchema;
  using Row = Style;
  static constexpr CatalogRules kRules{
      .replace_checks_always = true, .delete_unknown_ok = true, .patch_expands_dots = false, .write_by_id = true};
  static Result<Row> ToRow(const Form& f) { return f.ToEntity(); }
  static Result<Form> FromRow(const Row& r) {
    Form f;
    if (auto st = f.FromEntity(r); !st) return Fail(st.error());
    return f;
  }
};

using StyleService = CatalogService<StyleTraits>;

}  // namespace core::dashboard
