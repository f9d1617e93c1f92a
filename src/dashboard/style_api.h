// The handlers of "/core/style": the catalog handlers over the style service.
#pragma once

#include "dashboard/catalog_api.h"
#include "dashboard/style_service.h"

namespace core::dashboard {

using StyleAPI = CatalogAPI<StyleService>;

}  // namespace core::dashboard
