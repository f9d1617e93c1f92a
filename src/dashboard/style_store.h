// The store of styles: the catalog store over the project's table "style", made from the row type (Style::Model()).
#pragma once

#include "dashboard/catalog_store.h"
#include "dashboard/style.h"

namespace core::dashboard {

using StyleStore = CatalogStore;

}  // namespace core::dashboard
