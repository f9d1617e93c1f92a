/*
 * Composes a single route table from the modules' rows and the not-built rows, then registers it
 * with the HTTP engine behind a guard. Modules fill the table first; not-built rows follow, minus
 * those a module already placed without a handler, and the table is checked before it is returned.
 * Router then owns the table and reads both registration and body limits from it.
 */
#include "app/routes.h"

#include "app/modules.h"

#include <set>

namespace core::app {

const std::vector<std::string>& RouteGroups() {
  // The static file route first, then the groups of the API in the order the clients know them.
  static const std::vector<std::string> groups = {
      "/core/fileServer", "/core/t/schema", "/core/t", "/core/t/:table/d", "/core/t/record", "/core/app",
      "/core/theme", "/core/scriptSetting", "/core/message", "/core/user", "/core/register", "/core/role",
      "/core/department", "/core/auth", "/core/oauthApp", "/core/catalog", "/core/site", "/core/component",
      "/core/configDb", "/core/dashboard", "/core/dashboardVersion", "/core/dataRecord", "/core/log",
      "/core/cleancycle", "/core/archivecycle", "/core/archivedlog", "/core/setting", "/core/systemVariable",
      "/core/time", "/core/data", "/core/ws", "/core/wechat", "/core/sms", "/core/svg", "/core/media",
      "/core/mediaLibrary", "/core/resourceType", "/core/style", "/core/tabledataclean", "/core/tabledataarchive",
      "/core/backup", "/core/backupCycle", "/core/i18n", "/core/apipermission", "/core/safezone", "/core/taskmanager",
      "/core/treestruct", "/core/crypto",
  };
  return groups;
}

// The operation name is settled once, when the route is built, unless it ends in the dispatch
// suffix; then each request picks its own. "TableDataAPI.GetHandler" is cut to "TableDataAPI" and
// answered as, say, "TableDataAPI.Update".
http::Handler NotBuiltHandler(std::string operation) {
  constexpr std::string_view kDispatch = ".GetHandler";
  if (!operation.ends_with(kDispatch)) {
    return [operation = std::move(operation)](http::Context& c) { http::AnswerNotBuilt(c, operation); };
  }
  std::string api = operation.substr(0, operation.size() - kDispatch.size());
  bool by_filter = api == "TableDataAPI";
  return [api = std::move(api), by_filter](http::Context& c) {
    const std::string rest = c.Param("id");
    const char* op = "Update";
    // The match is anywhere in the rest of the path, and "many" is tested first: "change/many"
    // gives UpdateMany for table data but Change for the other APIs.
    if (by_filter && rest.find("many") != std::string::npos) op = "UpdateMany";
    else if (rest.find("change/") != std::string::npos) op = "Change";
    http::AnswerNotBuilt(c, api + "." + op);
  };
}

Result<http::RouteTable> ComposeRoutes(http::RouteTable table, std::span<const NotBuiltRow> not_built) {
  // A module whose group is built in part keeps the group's order by listing its unbuilt routes too, without a
  // handler; those stay in the not-built table, which then adds nothing for them.
  std::set<std::pair<std::string, std::string>> placed;
  for (const auto& p : table.Ordered()) {
    // Rows that have a handler are left out on purpose: a not-built row for the same method and
    // path is then still added, and the check below can see the clash.
    if (!p.row->handler) placed.emplace(p.row->method, p.row->path);
  }
  std::vector<http::RouteRow> rows;
  rows.reserve(not_built.size());
  for (const auto& r : not_built) {
    if (placed.contains({r.method, r.path})) continue;
    // The row carries its token rule and right along, so the guard treats an unbuilt route like a
    // built one before the 501 is answered.
    rows.push_back(
        http::RouteRow{r.method, r.path, NotBuiltHandler(r.operation), r.operation, r.summary, r.token, r.right});
  }
  table.Add(std::move(rows));
  if (auto st = table.Check(); !st) return Fail(st.error());
  return table;
}

Result<http::RouteTable> ComposeRoutes(const ModuleList& modules) {
  http::RouteTable table(RouteGroups());
  for (const auto& m : modules.All()) m->Routes(table);
  return ComposeRoutes(std::move(table), NotBuiltRoutes());
}

// Without a head check the member is an empty std::function, which must be tested before it is
// called.
Router::Router(http::RouteTable table, http::RouteGuard guard,
               std::function<std::optional<Error>(http::Context&, const http::BodyOptions&)> head_check)
    : table_(std::move(table)), guard_(std::move(guard)), head_check_(std::move(head_check)) {}

Status Router::Register(http::Engine& engine) { return table_.Register(engine, guard_); }

std::vector<std::pair<std::string, size_t>> Router::BodyLimits() const {
  std::vector<std::pair<std::string, size_t>> out;
  for (const auto& placed : table_.Ordered()) {
    // Zero means the row sets no limit of its own.
    if (placed.row->body_limit > 0) out.emplace_back(placed.row->path, placed.row->body_limit);
  }
  return out;
}

}  // namespace core::app
