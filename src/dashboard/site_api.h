// The handlers of "/core/site": the catalog handlers over the site service (a change's body has its dotted keys
// expanded before it is read as a site).
#pragma once

#include "dashboard/catalog_api.h"
#include "dashboard/site_service.h"

namespace core::dashboard {

using SiteAPI = CatalogAPI<SiteService>;

}  // namespace core::dashboard
