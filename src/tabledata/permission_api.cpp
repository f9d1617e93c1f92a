/*
 * Turns two HTTP requests into calls on the permission service and writes the resulting grants, or
 * the error, as the reply. Each handler takes the project from the request, leaves at the first
 * failure with an error reply, and otherwise answers 200 with the entries converted by
 * FilterEntriesToJson. AddRoutes binds both handlers to this object's raw pointer, so the object
 * has to live as long as the routes can be called.
 */
#include "tabledata/permission_api.h"

#include "frame/auth/http/caller.h"
#include "frame/http/reply.h"

namespace core::tabledata {

PermissionAPI::PermissionAPI(std::shared_ptr<const PermissionService> service,
                             std::shared_ptr<const auth::Auther> auther)
    : service_(std::move(service)), auther_(std::move(auther)) {}

void PermissionAPI::FindTableDataDeptByDeptIDs(http::Context& c) {
  const std::string project = http::GetProjectID(c);
  Json body;
  if (auto st = http::ParseObject(c, body); !st) return http::ResError(c, st.error());
  std::string table;
  // A missing or non-text table leaves the name empty, and the service answers an empty name from
  // the department store. {"table": 5, "data": ["d1"]} is therefore handled like {"data": ["d1"]},
  // without an error.
  if (auto t = body.find("table"); t != body.end() && t->is_string()) table = t->get<std::string>();
  auto data = body.find("data");
  if (data == body.end() || !data->is_array()) return http::ResError(c, Errorf("未传入需要过滤的部门ID"));
  auto list = service_->QueryTableDataDeptByDept(c.ctx(), project, table, *data);
  if (!list) return http::ResError(c, list.error());
  http::ResJSON(c, 200, FilterEntriesToJson(*list));
}

void PermissionAPI::GetWarningFilterIDs(http::Context& c) {
  const std::string project = http::GetProjectID(c);
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  auto list = service_->GetWarningFilterIDs(c.ctx(), project, user->user_id);
  if (!list) return http::ResError(c, list.error());
  http::ResJSON(c, 200, FilterEntriesToJson(*list));
}

void PermissionAPI::AddRoutes(http::RouteTable& routes) {
  using http::TokenRule;
  auto bind = [this](auto op) { return [this, op](http::Context& c) { (this->*op)(c); }; };
  // The department scopes are asked for by other services for a department condition; they answer grants, so a
  // caller presents a token like on every other route.
  routes.Add({
      {"GET", "/core/t/warningfilter", bind(&PermissionAPI::GetWarningFilterIDs), "TableDataAPI.GetWarningFilterIDs",
       "warning-permission data of the caller", TokenRule::kRequired, Who::kAnyCaller},
      {"POST", "/core/t/dept", bind(&PermissionAPI::FindTableDataDeptByDeptIDs),
       "TableDataAPI.FindTableDataDeptByDeptIDs", "record-department links for departments", TokenRule::kRequired,
       Who::kAnyCaller},
  });
}

}  // namespace core::tabledata
