// POST /core/t/dept (the records and tables that given departments manage) and GET /core/t/warningfilter (the
// caller's warning filter). The module adds the rows with AddRoutes.
#pragma once

#include <memory>

#include "frame/auth/auther.h"
#include "frame/http/context.h"
#include "frame/http/route_table.h"
#include "tabledata/permission_service.h"

namespace core::tabledata {

class PermissionAPI {
 public:
  PermissionAPI(std::shared_ptr<const PermissionService> service, std::shared_ptr<const auth::Auther> auther);

  // Body {"table": text (empty: the department store), "data": [department ids]}: 200 with the granted entries.
  void FindTableDataDeptByDeptIDs(http::Context& c);
  // 200 with the caller's warning filter as a list of entries.
  void GetWarningFilterIDs(http::Context& c);

  // The two rows with their token rules.
  void AddRoutes(http::RouteTable& routes);

 private:
  std::shared_ptr<const PermissionService> service_;
  std::shared_ptr<const auth::Auther> auther_;
};

}  // namespace core::tabledata
