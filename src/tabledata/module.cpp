/*
 * Builds the table-data services once from the given dependencies and connects them to the HTTP
 * routes and the gRPC methods. The constructor makes the configuration-row store, the read service
 * over it and the writer over the read service, then hands these shared objects to the handlers.
 * Routes and Providers only register what already exists, except for the gRPC provider, which
 * needs the server's chain and so is made in Providers. Both transports thus work on the same
 * service, writer, tag and command objects.
 */
#include "tabledata/module.h"

#include "frame/grpc/router.h"
#include "frame/http/route_table.h"
#include "tabledata/table_data_provider.h"

namespace core::tabledata {
namespace {

// Takes the dependencies by mutable reference because it moves `people` out of them; the other
// fields are copied, since the writer and the later members still read them.
std::shared_ptr<const TableDataService> BuildService(ModuleDeps& deps,
                                                     std::shared_ptr<const TableRecordStore> table_records) {
  TableDataDeps d;
  d.db = deps.db;
  d.tables = deps.tables;
  d.records = deps.records;
  d.table_records = std::move(table_records);
  d.permissions = deps.permissions;
  d.data_interfaces = deps.data_interfaces;
  // After this line `deps.people` is null, so nothing built later may take it from `deps`.
  d.people = std::move(deps.people);
  d.root_user = deps.root_user;
  d.caches = deps.caches;
  d.redis = deps.redis;
  d.callers = deps.callers;
  d.clock = deps.clock;
  return std::make_shared<const TableDataService>(std::move(d));
}

// Runs after BuildService and reads only fields that are still filled. `permission_service` is
// copied here and moved into the module's own member later, so this call has to stay ahead of that
// move.
std::shared_ptr<const TableDataWriter> BuildWriter(const ModuleDeps& deps,
                                                   std::shared_ptr<const TableDataService> reader) {
  WriterDeps w;
  w.db = deps.db;
  w.tables = deps.tables;
  w.records = deps.records;
  // The writer gets both permission dependencies: the full service under `permissions` and the
  // narrower source, the one the read service also uses, under `contexts`. The names cross over
  // from those in ModuleDeps, so swapping the two lines' right-hand sides is an easy mistake.
  w.permissions = deps.permission_service;
  w.contexts = deps.permissions;
  w.data_interfaces = deps.data_interfaces;
  w.log = deps.log;
  w.mq = deps.mq;
  w.pool = deps.pool;
  w.flows = deps.flows;
  w.users = deps.users;
  w.clock = deps.clock;
  w.root_user = deps.root_user;
  // The writer shares ownership of the read service, which therefore lives at least as long as the
  // writer does.
  w.reader = std::move(reader);
  w.caches = deps.caches;
  w.callers = deps.callers;
  w.redis = deps.redis;
  w.config_queue = deps.config_queue;
  w.media_root = deps.media_root;
  w.write_timeout_seconds = deps.write_timeout_seconds;
  return std::make_shared<const TableDataWriter>(std::move(w));
}

}  // namespace

// Members are initialised in the order the header declares them, whatever the order written here.
// Several initialisers read earlier members (`table_records_`, `service_`, `writer_`,
// `permission_service_`), and `deps.permission_service` is moved from only after BuildWriter has
// copied it. From there on the code uses the member, because the field in `deps` is null. Moving a
// declaration in the header can break either rule.
Module::Module(std::shared_ptr<const auth::Auther> auther, ModuleDeps deps)
    : auther_(std::move(auther)),
      table_records_(std::make_shared<const TableRecordStore>(deps.db, deps.tables)),
      service_(BuildService(deps, table_records_)),
      writer_(BuildWriter(deps, service_)),
      raw_writer_(std::make_shared<const TableDataRawWriter>(
          RawWriterDeps{deps.db, deps.tables, deps.records, deps.root_user, auther_, deps.caches, deps.redis})),
      api_(service_, auther_),
      write_api_(writer_, auther_),
      batch_api_(writer_, auther_),
      permission_service_(std::move(deps.permission_service)),
      tags_(std::make_shared<const TagService>(service_, deps.tables, permission_service_, deps.root_user)),
      commands_(std::make_shared<const CommandService>(service_, deps.records, permission_service_, deps.redis,
                                                       deps.root_user)),
      point_count_(std::make_shared<const PointCountService>(service_, deps.data_client, deps.root_user)),
      tag_api_(tags_, commands_, auther_) {
  // Tests the member, not the emptied field of `deps`. Without the service the optional stays
  // empty, and Routes uses that to decide whether the permission routes are added.
  if (permission_service_) permission_api_.emplace(permission_service_, auther_);
}

// Defined here because the header only forward-declares TableDataProvider, and destroying the
// `unique_ptr` needs the complete type.
Module::~Module() = default;

// The registered handlers refer to this object's members, so the module must stay alive, at the
// same address, for as long as the routes can be called.
void Module::Routes(http::RouteTable& routes) {
  using http::TokenRule;
  // Turns a handler object and a member function into a route callback. The object is captured by
  // reference, which avoids a copy of the API; the member pointer is captured by value, because
  // the parameter `op` is gone once `bind` returns.
  auto bind = [](auto& api, auto op) { return [&api, op](http::Context& c) { (api.*op)(c); }; };
  // Each entry asks for a token and admits any kind of caller, so finer limits on who may touch
  // which record are not expressed in this table. The operation names keep the "TableDataAPI."
  // prefix even where another class serves the route: "TableDataAPI.SaveMany", for example, runs
  // TableDataBatchAPI::SaveMany.
  routes.Add({
      {"GET", "/core/t/:table/d", bind(api_, &TableDataAPI::Query), "TableDataAPI.Query", "list records of the table",
       TokenRule::kRequired, Who::kAnyCaller},
      {"GET", "/core/t/:table/d/:id", bind(api_, &TableDataAPI::Get), "TableDataAPI.Get", "read a record",
       TokenRule::kRequired, Who::kAnyCaller},
      {"POST", "/core/t/:table/d", bind(write_api_, &TableDataWriteAPI::Create), "TableDataAPI.Create",
       "create a record", TokenRule::kRequired, Who::kAnyCaller},
      {"PUT", "/core/t/:table/d/:id", bind(write_api_, &TableDataWriteAPI::Replace), "TableDataAPI.Replace",
       "replace a record", TokenRule::kRequired, Who::kAnyCaller},
      {"DELETE", "/core/t/:table/d/:id", bind(write_api_, &TableDataWriteAPI::Delete), "TableDataAPI.Delete",
       "delete a record", TokenRule::kRequired, Who::kAnyCaller},
      {"PATCH", "/core/t/:table/d/*id",
       [this](http::Context& c) {
         // The batch dispatcher sees the catch-all's remainder first and returns false when the
         // request is not one of its own; only then does the single-record handler run. Calling
         // both would answer one request twice.
         if (!DispatchBatchPatch(batch_api_, c, c.Param("id"))) write_api_.GetHandler(c);
       },
       "TableDataAPI.GetHandler", "update records, one or by filter, or change an id", TokenRule::kRequired,
       Who::kAnyCaller},
      {"GET", "/core/t/:table/d/tag/:id", bind(tag_api_, &TagAPI::FindQueryTagByID), "TableDataAPI.FindQueryTagByID",
       "data points of the record", TokenRule::kRequired, Who::kAnyCaller},
      {"GET", "/core/t/:table/d/command/:id", bind(tag_api_, &TagAPI::FindQueryCommandsByID),
       "TableDataAPI.FindQueryCommandsByID", "commands of the record", TokenRule::kRequired, Who::kAnyCaller},
      {"POST", "/core/t/:table/d/tags", bind(tag_api_, &TagAPI::FindQueryTagByIDs), "TableDataAPI.FindQueryTagByIDs",
       "data points of the records listed in the body", TokenRule::kRequired, Who::kAnyCaller},
      {"GET", "/core/t/:table/d/checkAdd", bind(batch_api_, &TableDataBatchAPI::CheckAdd), "TableDataAPI.CheckAdd",
       "whether the caller may add records", TokenRule::kRequired, Who::kAnyCaller},
      {"POST", "/core/t/:table/d/many", bind(batch_api_, &TableDataBatchAPI::SaveMany), "TableDataAPI.SaveMany",
       "create several records", TokenRule::kRequired, Who::kAnyCaller},
      {"DELETE", "/core/t/:table/d/many", bind(batch_api_, &TableDataBatchAPI::DeleteMany), "TableDataAPI.DeleteMany",
       "delete the records that match a filter", TokenRule::kRequired, Who::kAnyCaller},
      {"DELETE", "/core/t/:table/d/drop", bind(batch_api_, &TableDataBatchAPI::Drop), "TableDataAPI.Drop",
       "drop the table's records", TokenRule::kRequired, Who::kAnyCaller},
  });
  if (permission_api_) permission_api_->AddRoutes(routes);
}

// The registry receives a plain pointer while the module keeps ownership, so the module has to
// outlive the server's use of it. A second call would replace `provider_` and destroy the object
// registered by the first.
Status Module::Providers(grpcserver::ProviderRegistry& providers) {
  provider_ = std::make_unique<TableDataProvider>(providers.Chain(), service_, auther_, permission_service_, tags_,
                                                  commands_, writer_, raw_writer_);
  // The raw methods ("...ByDB") write any table of the project past every record rule: the root user, the service
  // token and applications only.
  return providers.Add<::core::TableDataService>(
      provider_.get(), {{"Query", Who::kAnyCaller},         {"QueryByTableId", Who::kAnyCaller},
                        {"Get", Who::kAnyCaller},           {"Delete", Who::kAnyCaller},
                        {"DeleteMany", Who::kAnyCaller},    {"Update", Who::kAnyCaller},
                        {"Replace", Who::kAnyCaller},       {"Create", Who::kAnyCaller},
                        {"CreateMany", Who::kAnyCaller},    {"FindTableDataDeptByDeptIDs", Who::kAnyCaller},
                        {"UpdateMany", Who::kAnyCaller},    {"GetWarningFilterIDs", Who::kAnyCaller},
                        {"FindTagByID", Who::kAnyCaller},   {"FindCommandByID", Who::kAnyCaller},
                        {"QueryByDB", Who::kApplications},      {"GetByDB", Who::kApplications},
                        {"DeleteByDB", Who::kApplications},     {"DeleteManyByDB", Who::kApplications},
                        {"UpdateByDB", Who::kApplications},     {"ReplaceByDB", Who::kApplications},
                        {"CreateByDB", Who::kApplications},     {"CreateManyByDB", Who::kApplications},
                        {"UpdateManyByDB", Who::kApplications}});
}

}  // namespace core::tabledata
