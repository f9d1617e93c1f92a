/*
 * Builds the route table under /core and binds its routes to member functions of handler objects;
 * static files get a handler of their own. Router copies a Handlers set when constructed, and
 * Register then calls RegisterAPI, which opens one Group per path prefix and fills it through
 * CORE_ROUTE. The macro turns an API name and an operation name into a handler field, a member
 * pointer and a document name, and Group::Add wraps them in a lambda for the engine. Those lambdas
 * refer to the handler objects without owning them, so the objects must live as long as the engine
 * serves the routes.
 */
#include "router/router.h"

#include <type_traits>
#include <utility>

#include "frame/config/config.h"
#include "router/file_server.h"

namespace core::router {

namespace {

// One route group: its routes carry the group's path as their tag in the API document, and the operation's name as
// the description.
struct Group {
  // Add registers through this, and nested groups are opened from it: t.g.Group("/schema")
  // continues the path of t, while core.Group("/app") starts from the root group.
  http::RouterGroup g;

  // H is deduced twice, from the object and from the member pointer, and the two must agree. An
  // operation inherited from a base class yields a pointer to a member of the base, so its route
  // line does not compile. The same goes for a const operation or one that returns something other
  // than void.
  template <class H>
  void Add(std::string_view method, std::string_view rel, H& h, void (H::*op)(http::Context&), std::string_view name,
           std::string summary) {
    http::RouteDoc doc;
    doc.summary = std::move(summary);
    doc.description = std::string(name);
    doc.tags = {g.BasePath()};
    // h is a reference parameter, so capturing it by reference binds the handler object itself and
    // still holds after Add returns; op is a plain parameter that ends with the call and has to be
    // copied. Requests to all operations of one API run on the same object, so whatever a handler
    // class stores in its fields is shared between requests.
    g.Handle(method, rel, [&h, op](http::Context& c) { (h.*op)(c); }, std::move(doc));
  }
};

}  // namespace

// Binds a route to the operation `Op` of the field `Api`API, naming it "<Api>API.<Op>" in the document.
#define CORE_ROUTE(grp, METHOD, rel, Api, Op, summary)                                                    \
  (grp).Add(#METHOD, rel, Api##API, &std::remove_reference_t<decltype(Api##API)>::Op, #Api "API." #Op, \
            summary)

// Copies the handler set into the base part, which is why RegisterAPI can name fields such as
// TableSchemaAPI without a qualifier. file_root_ is only stored here; it is read later, when
// RegisterAPI builds the file handler.
Router::Router(const Handlers& h, std::string file_root) : Handlers(h), file_root_(std::move(file_root)) {}

// The same literal opens the root group in RegisterAPI. The two strings are not linked, so a new
// root has to be set in both places.
std::string Router::Prefixes() const { return "/core"; }

// RegisterAPI returns void, so the Ok carries no result from the single route calls. Each call
// adds the whole table to the given engine, so a second call on the same engine would register
// every route again.
Status Router::Register(http::Engine& engine) {
  RegisterAPI(engine);
  return Ok();
}

// The Group values are locals that end with this function; the route lambdas hold the handler
// reference and the member pointer, not the Group. Several groups add "/:id" before a literal such
// as "/checkAdd" in the same position, so the table needs an engine that prefers a literal segment
// to a parameter whatever the order of registration.
void Router::RegisterAPI(http::Engine& engine) {
  http::RouterGroup core = engine.Group("/core");

  // Static files: GET and HEAD are the only routes of the table that answer HEAD.
  http::Handler files = FileServerHandler(file_root_);
  // Both lines pass the same handler as an lvalue, so it is still there for the second call. They
  // go straight to the root group instead of through Group::Add and therefore hand over no
  // summary, description or tag.
  core.GET("/fileServer/*filepath", files);
  core.HEAD("/fileServer/*filepath", files);

  // /core/t holds three groups of its own; it is created first but its own routes come after the table definitions.
  Group t{core.Group("/t")};

  // The literals tag, command, child, parent and relations are each followed by an id, so they do
  // not compete with "/:id": GET /core/t/schema/tag reads the table with the id tag, while
  // /core/t/schema/tag/5 asks for the data points of table 5.
  Group schema{t.g.Group("/schema")};
  // Traced through the macro, this is schema.Add("GET", "", TableSchemaAPI, pointer to Query,
  // "TableSchemaAPI.Query", summary). The class for the pointer comes from decltype of the field;
  // remove_reference_t is there because a field declared as a reference would give a reference
  // type, which cannot stand before "::". The empty relative path keeps the route on the group's
  // own prefix.
  CORE_ROUTE(schema, GET, "", TableSchema, Query, "list table definitions");
  CORE_ROUTE(schema, GET, "/:id", TableSchema, Get, "read a table definition");
  CORE_ROUTE(schema, POST, "", TableSchema, Create, "create a table definition");
  CORE_ROUTE(schema, PUT, "/:id", TableSchema, Replace, "replace a table definition");
  // The catch-all takes the rest of the path with its slashes, which "/:id" would not. A change of
  // id arrives as /core/t/schema/change/abc, two segments after the prefix, and GetHandler chooses
  // the operation from that remainder. With "/:id" here, such a request would find no PATCH route
  // in this group.
  CORE_ROUTE(schema, PATCH, "/*id", TableSchema, GetHandler, "update a table definition or change its id");
  CORE_ROUTE(schema, DELETE, "/:id", TableSchema, Delete, "delete a table definition");
  CORE_ROUTE(schema, GET, "/tag/:id", TableSchema, FindTagByID, "data points of the table");
  CORE_ROUTE(schema, GET, "/command/:id", TableSchema, FindCommandsByID, "commands of the table");
  // A read, but sent as POST because the ids travel in the body; the GET "/command/:id" route
  // above serves a single table.
  CORE_ROUTE(schema, POST, "/commands", TableSchema, FindCommandsByIDs, "commands of the tables listed in the body");
  CORE_ROUTE(schema, GET, "/child/:id", TableSchema, GetChildTable, "child tables of the table");
  CORE_ROUTE(schema, GET, "/parent/:id", TableSchema, GetParentTable, "parent tables of the table");
  CORE_ROUTE(schema, GET, "/relations/:id", TableSchema, GetTableRelations, "relations of the table");
  // The two batch routes can use any literal path without care, since this group has no POST route
  // with a parameter.
  CORE_ROUTE(schema, POST, "/batch/relations", TableSchema, GetTableRelationsBatch,
             "relations of the tables listed in the body");
  CORE_ROUTE(schema, POST, "/batch/deptmapping", TableSchema, GetDeptMappingBatch,
             "department relations of the tables listed in the body");

  // These four hang directly on /core/t and mix two handlers: TableData serves the first two,
  // TableSchema the counts and statistics. None has d as its second segment, so none overlaps with
  // the record routes below: /core/t/count stops after one segment, and /core/t/status/stats has
  // stats there.
  CORE_ROUTE(t, GET, "/warningfilter", TableData, GetWarningFilterIDs, "warning-permission data of the caller");
  CORE_ROUTE(t, POST, "/dept", TableData, FindTableDataDeptByDeptIDs, "record-department links for departments");
  CORE_ROUTE(t, GET, "/count", TableSchema, StatsNodeUnderModel, "number of devices under each device table");
  CORE_ROUTE(t, GET, "/status/stats", TableSchema, StatsQuery, "online-status statistics of tables");

  // The table is a path parameter shared by all routes of the group: GET /core/t/pump/d/7 gives
  // table=pump and id=7. GET /core/t/schema/d fits this group with table=schema, and also the
  // "/:id" route of the schema group with id=d, so the names of the literal groups under /core/t
  // are best not used for tables.
  Group data{t.g.Group("/:table/d")};
  CORE_ROUTE(data, GET, "", TableData, Query, "list records of the table");
  CORE_ROUTE(data, GET, "/:id", TableData, Get, "read a record");
  // GET /core/t/pump/d/checkAdd also fits "/:id" with id=checkAdd. The literal has to win, or the
  // call would be handled as a read of a record with that id. "/archive" at the end of the group
  // depends on the same rule.
  CORE_ROUTE(data, GET, "/checkAdd", TableData, CheckAdd, "whether the caller may add records");
  CORE_ROUTE(data, POST, "", TableData, Create, "create a record");
  CORE_ROUTE(data, POST, "/many", TableData, SaveMany, "create several records");
  // Both options are path segments, so neither can be left out and their order counts:
  // /core/t/pump/d/import/excel/true/false gives notSkip=true and replaceAll=false.
  CORE_ROUTE(data, POST, "/import/excel/:notSkip/:replaceAll", TableData, ImportExcel, "spreadsheet import of records");
  CORE_ROUTE(data, PUT, "/:id", TableData, Replace, "replace a record");
  CORE_ROUTE(data, DELETE, "/:id", TableData, Delete, "delete a record");
  // "/many" and "/drop" share their position with "/:id". If the parameter won, a request meant
  // for many records, or for all of them, would be handled as the deletion of one record with the
  // id many or drop.
  CORE_ROUTE(data, DELETE, "/many", TableData, DeleteMany, "delete the records that match a filter");
  CORE_ROUTE(data, DELETE, "/drop", TableData, Drop, "drop the table's records");
  CORE_ROUTE(data, GET, "/tag/:id", TableData, FindQueryTagByID, "data points of the record");
  CORE_ROUTE(data, GET, "/command/:id", TableData, FindQueryCommandsByID, "commands of the record");
  CORE_ROUTE(data, POST, "/tags", TableData, FindQueryTagByIDs, "data points of the records listed in the body");
  // The group's one PATCH route, so updates of one record, updates by filter and changes of an id
  // all enter through GetHandler, which has to tell them apart.
  CORE_ROUTE(data, PATCH, "/*id", TableData, GetHandler, "update records, one or by filter, or change an id");
  CORE_ROUTE(data, GET, "/archive", TableData, FindArchiveTableData, "records of the table's archive");

  // Served by TableRecord, a different handler from TableData behind "/:table/d", although the
  // summaries of both groups speak of records.
  Group record{t.g.Group("/record")};
  CORE_ROUTE(record, GET, "", TableRecord, Query, "list configuration records");
  CORE_ROUTE(record, GET, "/:id", TableRecord, Get, "read a configuration record");
  CORE_ROUTE(record, POST, "", TableRecord, Create, "create a configuration record");
  CORE_ROUTE(record, PUT, "/:id", TableRecord, Replace, "replace a configuration record");
  CORE_ROUTE(record, PATCH, "/:id", TableRecord, Update, "update a configuration record");
  CORE_ROUTE(record, DELETE, "/:id", TableRecord, Delete, "delete a configuration record");
  CORE_ROUTE(record, POST, "/update/excel/prop/:id", TableRecord, UpdatePropExcel,
             "spreadsheet update of configuration properties");

  // Opened from core again, not from t, so the prefix is /core/app. Its six routes are the pattern
  // that many later groups repeat: the bare prefix lists and creates, "/:id" reads, updates,
  // replaces and deletes, with PATCH bound to Update and PUT to Replace. The six differ in method
  // or path, so the order of these lines does not matter.
  Group app{core.Group("/app")};
  CORE_ROUTE(app, POST, "", App, Create, "create an application user");
  CORE_ROUTE(app, DELETE, "/:id", App, Delete, "delete an application user");
  CORE_ROUTE(app, PATCH, "/:id", App, Update, "update an application user");
  CORE_ROUTE(app, PUT, "/:id", App, Replace, "replace an application user");
  CORE_ROUTE(app, GET, "/:id", App, Get, "read an application user");
  CORE_ROUTE(app, GET, "", App, Query, "list application users");

  Group theme{core.Group("/theme")};
  CORE_ROUTE(theme, POST, "", Theme, Create, "create a theme");
  CORE_ROUTE(theme, DELETE, "/:id", Theme, Delete, "delete a theme");
  CORE_ROUTE(theme, PATCH, "/:id", Theme, Update, "update a theme");
  CORE_ROUTE(theme, PUT, "/:id", Theme, Replace, "replace a theme");
  CORE_ROUTE(theme, GET, "/:id", Theme, Get, "read a theme");
  CORE_ROUTE(theme, GET, "", Theme, Query, "list themes");

  Group script{core.Group("/scriptSetting")};
  CORE_ROUTE(script, POST, "", ScriptSetting, Create, "create a custom script");
  CORE_ROUTE(script, DELETE, "/:id", ScriptSetting, Delete, "delete a custom script");
  CORE_ROUTE(script, PATCH, "/:id", ScriptSetting, Update, "update a custom script");
  CORE_ROUTE(script, PUT, "/:id", ScriptSetting, Replace, "replace a custom script");
  CORE_ROUTE(script, GET, "/:id", ScriptSetting, Get, "read a custom script");
  CORE_ROUTE(script, GET, "", ScriptSetting, Query, "list custom scripts");

  Group message{core.Group("/message")};
  CORE_ROUTE(message, POST, "", Message, Create, "create a message");
  CORE_ROUTE(message, DELETE, "/:id", Message, Delete, "delete a message");
  CORE_ROUTE(message, PATCH, "/:id", Message, Update, "update a message");
  CORE_ROUTE(message, PUT, "/:id", Message, Replace, "replace a message");
  CORE_ROUTE(message, GET, "/:id", Message, Get, "read a message");
  CORE_ROUTE(message, GET, "", Message, Query, "list messages");
  // The extra segment before the id keeps "/restore/:id" and "/read/:id" apart from the plain
  // PATCH "/:id".
  CORE_ROUTE(message, PATCH, "/restore/:id", Message, Restore, "restore the caller's deleted copy of a message");
  CORE_ROUTE(message, PATCH, "/read/:id", Message, Read, "mark a message read");
  // PATCH /core/message/read/batch fits the line above as well, with id=batch. ReadBatch is
  // reached only when the literal is preferred; the ids it works on come from the body, not from
  // the path.
  CORE_ROUTE(message, PATCH, "/read/batch", Message, ReadBatch, "mark the messages listed in the body read");
  // Shares its position with GET "/:id": the literal must win, or the call would read a message
  // with the id read. The method matters too, since PATCH marks messages by id and this GET
  // selects them by its query.
  CORE_ROUTE(message, GET, "/read", Message, ReadQuery, "mark the messages that match the query read");

  Group user{core.Group("/user")};
  CORE_ROUTE(user, GET, "", User, Query, "list users");
  CORE_ROUTE(user, GET, "/:id", User, Get, "read a user");
  CORE_ROUTE(user, POST, "", User, Create, "create a user");
  CORE_ROUTE(user, PATCH, "/:id", User, Update, "update a user");
  CORE_ROUTE(user, PUT, "/:id", User, Replace, "replace a user");
  CORE_ROUTE(user, DELETE, "/:id", User, Delete, "delete a user");
  // No id in the path, because the operation works on the caller; changing another user goes
  // through the "/:id" routes. POST has no parameter route in this group, so changepwd and check
  // have no rival.
  CORE_ROUTE(user, POST, "/changepwd", User, UpdateCurrentUserPassword, "change the caller's password");
  CORE_ROUTE(user, POST, "/check", User, CheckUser, "check a user name and password");

  // A prefix of its own for one User operation: the route is listed apart from the /core/user
  // routes, but its description still reads UserAPI.RegisterAdmin.
  Group reg{core.Group("/register")};
  CORE_ROUTE(reg, POST, "/admin", User, RegisterAdmin, "register the first administrator of a project");

  Group role{core.Group("/role")};
  CORE_ROUTE(role, GET, "", Role, Query, "list roles");
  CORE_ROUTE(role, GET, "/:id", Role, Get, "read a role");
  CORE_ROUTE(role, POST, "", Role, Create, "create a role");
  CORE_ROUTE(role, PATCH, "/:id", Role, Update, "update a role");
  CORE_ROUTE(role, PUT, "/:id", Role, Replace, "replace a role");
  CORE_ROUTE(role, DELETE, "/:id", Role, Delete, "delete a role");
  // Two segments, so a role with the id admin can still be read at /core/role/admin.
  CORE_ROUTE(role, GET, "/admin/check", Role, AdminRoleCheck, "whether the caller holds the administrator role");

  Group dept{core.Group("/department")};
  CORE_ROUTE(dept, GET, "", Dept, Query, "list departments");
  CORE_ROUTE(dept, GET, "/:id", Dept, Get, "read a department");
  CORE_ROUTE(dept, POST, "", Dept, Create, "create a department");
  // PATCH alone needs the catch-all, because a change of id adds a segment to the path; PUT and
  // DELETE keep "/:id", which takes exactly one.
  CORE_ROUTE(dept, PATCH, "/*id", Dept, GetHandler, "update a department or change its id");
  CORE_ROUTE(dept, PUT, "/:id", Dept, Replace, "replace a department");
  CORE_ROUTE(dept, DELETE, "/:id", Dept, Delete, "delete a department");
  CORE_ROUTE(dept, POST, "/recursion", Dept, RecursionFindDept, "cascaded department lists");

  // No parameter stands directly after /core/auth here; the two ids follow the literals share and
  // shareDashboard. A new literal route can therefore be added to this group without overlapping
  // an existing one.
  Group auth{core.Group("/auth")};
  CORE_ROUTE(auth, POST, "/login", Auth, Login, "log a user in");
  CORE_ROUTE(auth, POST, "/project/token", Auth, GetProjectTokenFromSpm, "project token for a platform-level token");
  CORE_ROUTE(auth, GET, "/token", Auth, GetAppToken, "token for an application key pair");
  CORE_ROUTE(auth, POST, "/shareDashboard/:id", Auth, ShareDashboardByID, "share a dashboard");
  CORE_ROUTE(auth, GET, "/user", Auth, GetCurrentUserInfo, "permission context of the caller");
  // Changes some fields only, unlike the PUT routes bound to Replace elsewhere in the table.
  // Neither this nor the GET on the same path carries an id, so the handler has to find out who
  // the caller is from the request context.
  CORE_ROUTE(auth, PUT, "/user", Auth, ModifyCurrentUserInfo, "change some fields of the caller");
  CORE_ROUTE(auth, GET, "/captcha", Auth, GenerateCaptcha, "captcha image");
  CORE_ROUTE(auth, GET, "/tag", Auth, GetModelNodeTagSum, "counts of models, assets and data points");
  CORE_ROUTE(auth, POST, "/login/refresh-token", Auth, RefreshToken, "renew a token");
  CORE_ROUTE(auth, GET, "/login/dashboard", Auth, LoginDashboard, "login and logout pages of the project");
  CORE_ROUTE(auth, GET, "/logout", Auth, Logout, "log the caller out");
  CORE_ROUTE(auth, POST, "/share/:id", Auth, ShareByID, "share-link login");
  CORE_ROUTE(auth, GET, "/i18n", Auth, GetI18NTemplate, "interface languages");

  Group oauth{core.Group("/oauthApp")};
  CORE_ROUTE(oauth, GET, "", OauthApp, Query, "list OAuth client applications");
  CORE_ROUTE(oauth, GET, "/:id", OauthApp, Get, "read an OAuth client application");
  CORE_ROUTE(oauth, POST, "", OauthApp, Create, "create an OAuth client application");
  CORE_ROUTE(oauth, PATCH, "/:id", OauthApp, Update, "update an OAuth client application");
  CORE_ROUTE(oauth, PUT, "/:id", OauthApp, Replace, "replace an OAuth client application");
  CORE_ROUTE(oauth, DELETE, "/:id", OauthApp, Delete, "delete an OAuth client application");

  Group catalog{core.Group("/catalog")};
  CORE_ROUTE(catalog, GET, "", Catalog, Query, "list catalog entries");
  CORE_ROUTE(catalog, GET, "/:id", Catalog, Get, "read a catalog entry");
  CORE_ROUTE(catalog, POST, "", Catalog, Create, "create a catalog entry");
  CORE_ROUTE(catalog, PATCH, "/:id", Catalog, Update, "update a catalog entry");
  CORE_ROUTE(catalog, PUT, "/:id", Catalog, Replace, "replace a catalog entry");
  CORE_ROUTE(catalog, DELETE, "/:id", Catalog, Delete, "delete a catalog entry");

  Group site{core.Group("/site")};
  CORE_ROUTE(site, GET, "", Site, Query, "list sites");
  CORE_ROUTE(site, GET, "/:id", Site, Get, "read a site");
  CORE_ROUTE(site, POST, "", Site, Create, "create a site");
  CORE_ROUTE(site, PATCH, "/:id", Site, Update, "update a site");
  CORE_ROUTE(site, PUT, "/:id", Site, Replace, "replace a site");
  CORE_ROUTE(site, DELETE, "/:id", Site, Delete, "delete a site");

  Group component{core.Group("/component")};
  CORE_ROUTE(component, GET, "", Component, Query, "list components");
  CORE_ROUTE(component, GET, "/:id", Component, Get, "read a component");
  CORE_ROUTE(component, POST, "", Component, Create, "create a component");
  CORE_ROUTE(component, PATCH, "/:id", Component, Update, "update a component");
  CORE_ROUTE(component, PUT, "/:id", Component, Replace, "replace a component");
  CORE_ROUTE(component, DELETE, "/:id", Component, Delete, "delete a component");
  CORE_ROUTE(component, POST, "/export", Component, Export, "export components as an archive");
  CORE_ROUTE(component, POST, "/save", Component, SaveByData, "pack a component from the body");
  CORE_ROUTE(component, POST, "/offlineImport", Component, OfflineImport, "import components from an upload");
  CORE_ROUTE(component, POST, "/onlineImport", Component, OnlineImport, "import components from an address");

  // Works on the configuration database as a whole: there is no route on the bare prefix and none
  // with an id.
  Group configdb{core.Group("/configDb")};
  CORE_ROUTE(configdb, GET, "/download", ConfigDb, Download, "export the configuration database");
  CORE_ROUTE(configdb, GET, "/collectionNames", ConfigDb, CollectionNames, "tables of the configuration database");
  CORE_ROUTE(configdb, POST, "/upload", ConfigDb, Upload, "import into the configuration database");

  Group dashboard{core.Group("/dashboard")};
  CORE_ROUTE(dashboard, GET, "", Dashboard, Query, "list dashboards");
  CORE_ROUTE(dashboard, GET, "/:id", Dashboard, Get, "read a dashboard");
  CORE_ROUTE(dashboard, GET, "/export/:id", Dashboard, Export, "export a dashboard as an archive");
  CORE_ROUTE(dashboard, POST, "", Dashboard, Create, "create a dashboard");
  CORE_ROUTE(dashboard, POST, "/offlineImport", Dashboard, OfflineImport, "import dashboards from an upload");
  CORE_ROUTE(dashboard, POST, "/onlineImport", Dashboard, OnlineImport, "import dashboards from an address");
  CORE_ROUTE(dashboard, PATCH, "/:id", Dashboard, Update, "update a dashboard");
  CORE_ROUTE(dashboard, PUT, "/:id", Dashboard, Replace, "replace a dashboard");
  CORE_ROUTE(dashboard, DELETE, "/:id", Dashboard, Delete, "delete a dashboard");
  // POST /core/dashboard/offlineImport and /onlineImport fit this pattern too. The literals have
  // to win, or an import would be handled as a copy of a dashboard with the id offlineImport. The
  // component group has the same two imports but no POST "/:id", so the question does not arise
  // there.
  CORE_ROUTE(dashboard, POST, "/:id", Dashboard, CopyAndUpdateByID, "copy a dashboard with the changes in the body");

  // Path and handler go by different names: requests to /core/dashboardVersion run DashboardDraft
  // operations, and the document describes them as DashboardDraftAPI.Query and so on.
  Group version{core.Group("/dashboardVersion")};
  CORE_ROUTE(version, GET, "", DashboardDraft, Query, "list dashboard versions");
  CORE_ROUTE(version, GET, "/:id", DashboardDraft, Get, "read a dashboard version");
  CORE_ROUTE(version, POST, "", DashboardDraft, Create, "create a dashboard version");
  CORE_ROUTE(version, PATCH, "/:id", DashboardDraft, Update, "update a dashboard version");
  CORE_ROUTE(version, PUT, "/:id", DashboardDraft, Replace, "replace a dashboard version");
  CORE_ROUTE(version, DELETE, "/:id", DashboardDraft, Delete, "delete a dashboard version");

  Group saved{core.Group("/dataRecord")};
  CORE_ROUTE(saved, GET, "", DataRecord, Query, "list saved queries");
  CORE_ROUTE(saved, GET, "/:id", DataRecord, Get, "read a saved query");
  CORE_ROUTE(saved, POST, "", DataRecord, Create, "create a saved query");
  CORE_ROUTE(saved, PATCH, "/:id", DataRecord, Update, "update a saved query");
  CORE_ROUTE(saved, PUT, "/:id", DataRecord, Replace, "replace a saved query");
  CORE_ROUTE(saved, DELETE, "/:id", DataRecord, Delete, "delete a saved query");

  Group oplog{core.Group("/log")};
  CORE_ROUTE(oplog, GET, "", Log, Query, "list operation-log entries");
  // Two segments, so it never competes with "/:id"; "/type" at the end of the group does, and
  // relies on the literal being preferred.
  CORE_ROUTE(oplog, GET, "/export/:type", Log, Export, "export the operation log");
  CORE_ROUTE(oplog, GET, "/:id", Log, Get, "read an operation-log entry");
  CORE_ROUTE(oplog, POST, "", Log, Create, "create an operation-log entry");
  CORE_ROUTE(oplog, PATCH, "/:id", Log, Update, "update an operation-log entry");
  CORE_ROUTE(oplog, PUT, "/:id", Log, Replace, "replace an operation-log entry");
  CORE_ROUTE(oplog, DELETE, "/:id", Log, Delete, "delete an operation-log entry");
  CORE_ROUTE(oplog, GET, "/type", Log, GetLogType, "catalogue of log types");

  // One Cycle handler serves this group and the next two, and only the operation names tell the
  // kinds apart: QueryCycle for clean-up plans, QueryArcCycle for archive plans, QueryArcLogs for
  // archived entries. They all have the same signature, so a line bound to the wrong one still
  // compiles; check the Arc part of the name when copying a route.
  Group clean{core.Group("/cleancycle")};
  CORE_ROUTE(clean, GET, "", Cycle, QueryCycle, "list log clean-up plans");
  CORE_ROUTE(clean, POST, "", Cycle, CreateCycle, "create a log clean-up plan");
  // The parameter is called id as in the sibling routes, but the plan is looked up by name:
  // /core/cleancycle/weekly passes weekly as id. The archive group below does the same.
  CORE_ROUTE(clean, GET, "/:id", Cycle, QueryCycleByName, "read a log clean-up plan by name");
  CORE_ROUTE(clean, PATCH, "/:id", Cycle, UpdateCycle, "update a log clean-up plan");
  CORE_ROUTE(clean, DELETE, "/:id", Cycle, DeleteCycle, "delete a log clean-up plan");
  CORE_ROUTE(clean, POST, "/cleanonce", Cycle, ExecCleanOnce, "run a one-time clean-up");

  Group archive{core.Group("/archivecycle")};
  CORE_ROUTE(archive, GET, "", Cycle, QueryArcCycle, "list log archive plans");
  CORE_ROUTE(archive, POST, "", Cycle, CreateArcCycle, "create a log archive plan");
  CORE_ROUTE(archive, GET, "/:id", Cycle, QueryArcCycleByName, "read a log archive plan by name");
  CORE_ROUTE(archive, PATCH, "/:id", Cycle, UpdateArcCycle, "update a log archive plan");
  CORE_ROUTE(archive, DELETE, "/:id", Cycle, DeleteArcCycle, "delete a log archive plan");
  CORE_ROUTE(archive, POST, "/archiveonce", Cycle, ExecArchiveOnce, "run a one-time archive");

  Group archived{core.Group("/archivedlog")};
  CORE_ROUTE(archived, GET, "", Cycle, QueryArcLogs, "list archived log entries");
  CORE_ROUTE(archived, GET, "/:id", Cycle, QueryArcLogByID, "read an archived log entry");
  CORE_ROUTE(archived, POST, "/restore/:id", Cycle, RestoreByID, "restore an archived entry into the log");
  CORE_ROUTE(archived, DELETE, "/:id", Cycle, DeleteByID, "delete an archived log entry");

  // There is one settings document, so no route carries an id. PUT is bound to Create and stores
  // the document, PATCH changes fields of it, and the group has neither POST nor DELETE.
  Group setting{core.Group("/setting")};
  CORE_ROUTE(setting, PUT, "", Setting, Create, "store the settings document");
  CORE_ROUTE(setting, PATCH, "", Setting, Update, "change fields of the settings document");
  CORE_ROUTE(setting, GET, "", Setting, Query, "the settings document");
  CORE_ROUTE(setting, GET, "/part", Setting, QuerySafe, "part of the settings document");

  Group sysvar{core.Group("/systemVariable")};
  CORE_ROUTE(sysvar, GET, "", SystemVariable, Query, "list system variables");
  CORE_ROUTE(sysvar, GET, "/:id", SystemVariable, Get, "read a system variable");
  CORE_ROUTE(sysvar, POST, "", SystemVariable, Create, "create a system variable");
  CORE_ROUTE(sysvar, PATCH, "/:id", SystemVariable, Update, "update a system variable");
  CORE_ROUTE(sysvar, PUT, "/:id", SystemVariable, Replace, "replace a system variable");
  CORE_ROUTE(sysvar, DELETE, "/:id", SystemVariable, Delete, "delete a system variable");
  CORE_ROUTE(sysvar, POST, "/import/excel/:notSkip", SystemVariable, ImportExcel,
             "spreadsheet import of system variables");
  CORE_ROUTE(sysvar, POST, "/update/excel", SystemVariable, UpdateExcel, "spreadsheet update of system variables");
  // The path has the shape of POST "/import/excel/:notSkip" with notSkip=template, and the method
  // alone keeps the two apart. A template download moved to POST would overlap with the import.
  CORE_ROUTE(sysvar, GET, "/import/excel/template", SystemVariable, DownloadSystemVarTemplateExcel,
             "import template spreadsheet");
  CORE_ROUTE(sysvar, GET, "/update/excel/template", SystemVariable, DownloadUpdateSystemVarTemplateExcel,
             "update template spreadsheet");

  Group clock{core.Group("/time")};
  CORE_ROUTE(clock, GET, "", Time, GetTime, "server time in Unix milliseconds");
  // A GET because the WebSocket handshake is a GET request; the same holds for the route under
  // /core/ws.
  CORE_ROUTE(clock, GET, "/ws", Time, RealTime, "websocket that sends the server time");

  Group tsdb{core.Group("/data")};
  // The query and latest paths each exist twice, since GET takes the query from the URL and POST
  // from the body. The two forms are bound to separate operations, so a change in how queries are
  // read concerns both.
  CORE_ROUTE(tsdb, GET, "/query", Tsdb, FindQuery, "history query, query in the URL");
  CORE_ROUTE(tsdb, POST, "/query", Tsdb, FindQueryPost, "history query, query in the body");
  CORE_ROUTE(tsdb, GET, "/latest", Tsdb, FindQueryTagsRealtimeData, "latest values, query in the URL");
  CORE_ROUTE(tsdb, POST, "/latest", Tsdb, FindQueryTagsRealtimeDataPost, "latest values, query in the body");
  CORE_ROUTE(tsdb, POST, "/save", Tsdb, ManualSendData, "publish data-point values entered by hand");
  CORE_ROUTE(tsdb, PATCH, "/modify", Tsdb, ManualModifyData, "change stored history values");

  Group ws{core.Group("/ws")};
  // The kind of subscription is a path segment, so one operation receives all of them and has to
  // branch on type itself, including for a type it does not know.
  CORE_ROUTE(ws, GET, "/:type", Websocket, ReceiveDataWs, "websocket subscription of the given type");

  // WeChat calls one configured address in two ways: with GET to have the signature checked when
  // the address is set up, and with POST to deliver events. The first two routes must therefore
  // stay on the same path.
  Group wechat{core.Group("/wechat")};
  CORE_ROUTE(wechat, POST, "", WeChat, ProcessEvent, "event callbacks of the official account");
  CORE_ROUTE(wechat, GET, "", WeChat, ProcessSignature, "signature check of the official account's callbacks");
  CORE_ROUTE(wechat, POST, "/qrcode", WeChat, GenerateQRCodeWithUserID, "QR code that carries a user id");
  CORE_ROUTE(wechat, GET, "/template", WeChat, GetTemplate, "message templates of the official account");

  Group sms{core.Group("/sms")};
  CORE_ROUTE(sms, GET, "/template", Sms, GetTemplate, "SMS message templates");

  Group svg{core.Group("/svg")};
  CORE_ROUTE(svg, GET, "/category", SVG, Category, "categories of the SVG library");
  // The parameter comes before the fixed words: /core/svg/pumps/category/files gives
  // category=pumps, and the second "category" is literal. With three segments the route does not
  // overlap with "/category", which lists the categories.
  CORE_ROUTE(svg, GET, "/:category/category/files", SVG, CategoryFiles, "SVG files of a category");
  CORE_ROUTE(svg, GET, "/categoryProject", SVG, CategoryProject, "the project's own SVG categories");
  CORE_ROUTE(svg, GET, "/:category/categoryProject/files", SVG, CategoryProjectFiles,
             "SVG files of a project category");
  CORE_ROUTE(svg, POST, "/:category", SVG, Upload, "upload SVG files into a category");
  CORE_ROUTE(svg, DELETE, "/:category", SVG, Delete, "delete SVG files of a category");

  Group media{core.Group("/media")};
  CORE_ROUTE(media, POST, "/:category", Media, Upload, "upload a media file of a category");
  // One segment longer than POST "/:category", so the two stay apart: /core/media/fixed/logo
  // uploads under a fixed name with category=logo, while /core/media/fixed uploads into a category
  // called fixed. PUT exists only for the fixed form.
  CORE_ROUTE(media, POST, "/fixed/:category", Media, UploadFixed, "upload a file under a fixed name");
  CORE_ROUTE(media, PUT, "/fixed/:category", Media, ReplaceUploadFixed, "replace a file uploaded under a fixed name");
  CORE_ROUTE(media, GET, "/:category", Media, GetIcon, "icons of a category");

  // No route in this group has a path parameter. A folder path contains slashes and would not fit
  // a single segment, so the operations have to take their paths from the query or the body.
  Group library{core.Group("/mediaLibrary")};
  CORE_ROUTE(library, POST, "/upload", MediaLibrary, Upload, "upload files into a folder");
  CORE_ROUTE(library, POST, "/uploadCompress", MediaLibrary, UploadCompressFile, "upload an archive and unpack it");
  CORE_ROUTE(library, POST, "/upload/loading", MediaLibrary, UploadLoading, "upload a loading animation");
  CORE_ROUTE(library, PATCH, "/decompress", MediaLibrary, DecompressFile, "unpack an archive in its folder");
  CORE_ROUTE(library, GET, "", MediaLibrary, Query, "entries of a folder");
  CORE_ROUTE(library, GET, "/find", MediaLibrary, FindByName, "files and folders by name");
  CORE_ROUTE(library, GET, "/all/file", MediaLibrary, QueryAllFile, "all files of the project");
  CORE_ROUTE(library, GET, "/all/dir", MediaLibrary, QueryAllDir, "all folders of the project");
  CORE_ROUTE(library, POST, "/mkdir", MediaLibrary, MkDir, "create a folder");
  CORE_ROUTE(library, PATCH, "/move", MediaLibrary, Move, "move files");
  CORE_ROUTE(library, PATCH, "/rename", MediaLibrary, Rename, "rename a file or folder");
  CORE_ROUTE(library, PATCH, "/copy", MediaLibrary, CopyFile, "copy files");
  CORE_ROUTE(library, DELETE, "", MediaLibrary, Delete, "delete files or folders by path");
  // Works together with the next route: the upload is prepared once, then each chunk is sent with
  // its own call to "/uploadChunk".
  CORE_ROUTE(library, POST, "/prepare", MediaLibrary, Prepare, "prepare a chunked upload");
  CORE_ROUTE(library, POST, "/uploadChunk", MediaLibrary, UploadChunk, "upload one chunk");

  Group rtype{core.Group("/resourceType")};
  CORE_ROUTE(rtype, GET, "", ResourceType, Query, "list resource types");
  CORE_ROUTE(rtype, GET, "/:id", ResourceType, Get, "read a resource type");
  CORE_ROUTE(rtype, POST, "", ResourceType, Create, "create a resource type");
  CORE_ROUTE(rtype, PATCH, "/:id", ResourceType, Update, "update a resource type");
  CORE_ROUTE(rtype, PUT, "/:id", ResourceType, Replace, "replace a resource type");
  CORE_ROUTE(rtype, DELETE, "/:id", ResourceType, Delete, "delete a resource type");

  Group style{core.Group("/style")};
  CORE_ROUTE(style, GET, "", Style, Query, "list styles");
  CORE_ROUTE(style, GET, "/:id", Style, Get, "read a style");
  CORE_ROUTE(style, POST, "", Style, Create, "create a style");
  CORE_ROUTE(style, PATCH, "/:id", Style, Update, "update a style");
  CORE_ROUTE(style, PUT, "/:id", Style, Replace, "replace a style");
  CORE_ROUTE(style, DELETE, "/:id", Style, Delete, "delete a style");

  // The operations have longer names than the usual Query, Get and Create, which works because
  // CORE_ROUTE takes the operation as an argument of its own instead of deriving it from the
  // method.
  Group dclean{core.Group("/tabledataclean")};
  CORE_ROUTE(dclean, GET, "", TableDataClean, QueryDeleteTableDataSetting, "list record clean-up settings");
  CORE_ROUTE(dclean, GET, "/:id", TableDataClean, GetDeleteTableDataSetting, "read a record clean-up setting");
  // GET /core/tabledataclean/instantDelete also fits "/:id". If the literal were not preferred, a
  // request to start a run would be handled as a read of a setting with the id instantDelete.
  CORE_ROUTE(dclean, GET, "/instantDelete", TableDataClean, InstantTableDataClean, "start a clean-up run at once");
  CORE_ROUTE(dclean, POST, "", TableDataClean, CreateDeleteTableDataSetting, "create a record clean-up setting");
  CORE_ROUTE(dclean, PATCH, "/:id", TableDataClean, UpdateDeleteTableDataSetting, "update a record clean-up setting");
  CORE_ROUTE(dclean, PUT, "/:id", TableDataClean, ReplaceDeleteTableDataSetting,
             "replace a record clean-up setting");
  CORE_ROUTE(dclean, DELETE, "/:id", TableDataClean, DeleteDeleteTableDataSetting,
             "delete a record clean-up setting");

  // Laid out like the clean-up group above, with "/instantArchive" beside "/:id" under the same
  // rule, plus a restore route that has no counterpart there.
  Group darchive{core.Group("/tabledataarchive")};
  CORE_ROUTE(darchive, GET, "", TableDataArchive, QueryArchiveTableDataSetting, "list record archive settings");
  CORE_ROUTE(darchive, GET, "/:id", TableDataArchive, GetArchiveTableDataSetting, "read a record archive setting");
  CORE_ROUTE(darchive, GET, "/instantArchive", TableDataArchive, InstantTableDataArchive,
             "start an archive run at once");
  CORE_ROUTE(darchive, POST, "", TableDataArchive, CreateArchiveTableDataSetting, "create a record archive setting");
  CORE_ROUTE(darchive, PATCH, "/:id", TableDataArchive, UpdateArchiveTableDataSetting,
             "update a record archive setting");
  CORE_ROUTE(darchive, PUT, "/:id", TableDataArchive, ReplaceArchiveTableDataSetting,
             "replace a record archive setting");
  CORE_ROUTE(darchive, DELETE, "/:id", TableDataArchive, DeleteArchiveTableDataSetting,
             "delete a record archive setting");
  CORE_ROUTE(darchive, POST, "/restore", TableDataArchive, ArchiveWarningRestore, "move an archived record back");

  // Nothing is created by POST on the bare prefix: a backup comes from "/export" or "/upload". GET
  // "/export" and "/import" also fit "/:id"; they are added before it here, but other groups add
  // the literal afterwards, so the order is not what separates them.
  Group backup{core.Group("/backup")};
  CORE_ROUTE(backup, GET, "/export", Backup, Export, "start a backup by the settings in the query");
  CORE_ROUTE(backup, GET, "/import", Backup, Import, "restore a backup by the settings in the query");
  CORE_ROUTE(backup, POST, "/upload", Backup, Upload, "upload a backup archive");
  CORE_ROUTE(backup, GET, "/download/:id", Backup, Download, "download a backup as an archive");
  CORE_ROUTE(backup, GET, "", Backup, Query, "list backups");
  CORE_ROUTE(backup, PATCH, "/:id", Backup, Update, "update a backup");
  CORE_ROUTE(backup, GET, "/:id", Backup, Get, "read a backup");
  CORE_ROUTE(backup, DELETE, "/:id", Backup, Delete, "delete a backup");

  // Five routes instead of the usual six: there is no PUT, so a plan is changed through PATCH.
  Group bcycle{core.Group("/backupCycle")};
  CORE_ROUTE(bcycle, POST, "", BackupCycle, Create, "create a backup plan");
  CORE_ROUTE(bcycle, DELETE, "/:id", BackupCycle, Delete, "delete a backup plan");
  CORE_ROUTE(bcycle, PATCH, "/:id", BackupCycle, Update, "update a backup plan");
  CORE_ROUTE(bcycle, GET, "/:id", BackupCycle, Get, "read a backup plan");
  CORE_ROUTE(bcycle, GET, "", BackupCycle, Query, "list backup plans");

  // Holds the translations as single entries; the interface languages are a separate route,
  // /core/auth/i18n, served by Auth.
  Group i18n{core.Group("/i18n")};
  CORE_ROUTE(i18n, POST, "", I18N, Create, "create a translation");
  CORE_ROUTE(i18n, DELETE, "/:id", I18N, Delete, "delete a translation");
  CORE_ROUTE(i18n, PATCH, "/:id", I18N, Update, "update a translation");
  CORE_ROUTE(i18n, PUT, "/:id", I18N, Replace, "replace a translation");
  CORE_ROUTE(i18n, GET, "/:id", I18N, Get, "read a translation");
  CORE_ROUTE(i18n, GET, "", I18N, Query, "list translations");

  // The macro appends API to whatever name it gets, so the handler field is APIPermissionAPI and
  // the description reads APIPermissionAPI.Create.
  Group perm{core.Group("/apipermission")};
  CORE_ROUTE(perm, POST, "", APIPermission, Create, "create a record of a refused call");
  CORE_ROUTE(perm, DELETE, "/:id", APIPermission, Delete, "delete a record of a refused call");
  CORE_ROUTE(perm, PATCH, "/:id", APIPermission, Update, "update a record of a refused call");
  CORE_ROUTE(perm, PUT, "/:id", APIPermission, Replace, "replace a record of a refused call");
  CORE_ROUTE(perm, GET, "/:id", APIPermission, Get, "read a record of a refused call");
  CORE_ROUTE(perm, GET, "", APIPermission, Query, "list records of refused calls");

  Group zone{core.Group("/safezone")};
  CORE_ROUTE(zone, POST, "", SafeZone, Create, "create a safe zone");
  CORE_ROUTE(zone, DELETE, "/:id", SafeZone, Delete, "delete a safe zone");
  CORE_ROUTE(zone, PATCH, "/:id", SafeZone, Update, "update a safe zone");
  CORE_ROUTE(zone, PUT, "/:id", SafeZone, Replace, "replace a safe zone");
  CORE_ROUTE(zone, GET, "/:id", SafeZone, Get, "read a safe zone");
  CORE_ROUTE(zone, GET, "", SafeZone, Query, "list safe zones");

  // Uses all six operations of TaskManagerApi by name. A method that is renamed or removed there
  // stops the build at its route line here, not at run time.
  Group task{core.Group("/taskmanager")};
  CORE_ROUTE(task, GET, "", TaskManager, Query, "list background-task records");
  CORE_ROUTE(task, GET, "/:id", TaskManager, Get, "read a background-task record");
  CORE_ROUTE(task, POST, "", TaskManager, Create, "create a background-task record");
  CORE_ROUTE(task, PATCH, "/:id", TaskManager, Update, "update a background-task record");
  CORE_ROUTE(task, PUT, "/:id", TaskManager, Replace, "replace a background-task record");
  CORE_ROUTE(task, DELETE, "/:id", TaskManager, Delete, "delete a background-task record");

  Group tree{core.Group("/treestruct")};
  CORE_ROUTE(tree, POST, "", TreeStruct, Create, "create a tree structure");
  CORE_ROUTE(tree, DELETE, "/:id", TreeStruct, Delete, "delete a tree structure");
  CORE_ROUTE(tree, PATCH, "/:id", TreeStruct, Update, "update a tree structure");
  CORE_ROUTE(tree, PUT, "/:id", TreeStruct, Replace, "replace a tree structure");
  CORE_ROUTE(tree, GET, "/:id", TreeStruct, Get, "read a tree structure");
  CORE_ROUTE(tree, GET, "", TreeStruct, Query, "list tree structures");

  Group crypto{core.Group("/crypto")};
  // The path has no parameter, so the cipher text has to come from another part of the request.
  CORE_ROUTE(crypto, GET, "/decrypt", Crypto, Decrypt, "decrypt an SM2 cipher text");
  CORE_ROUTE(crypto, GET, "/getPublicKey", Crypto, GetSm2PublicKeyHex, "SM2 public key in hexadecimal");
}

#undef CORE_ROUTE

}  // namespace core::router
