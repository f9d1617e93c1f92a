/*
 * Wires the table-definition service into the server. The constructor builds one
 * TableSchemaService and hands the same instance to the HTTP handlers; Providers later hands it to
 * the gRPC provider, so both faces work on the same service object. Routes and Providers also
 * state, per path or method, which callers are admitted. Both register handlers that point into
 * this module, so it has to outlive the route table and the server that use them.
 */
#include "schema/module.h"

#include "frame/grpc/router.h"
#include "frame/http/route_table.h"
#include "schema/table_schema_provider.h"

namespace core::schema {

// Members initialise in the order the header declares them, not in the order written here. `api_`
// is given the members `service_` and `auther_`, since the parameter `auther` has been moved from
// by then; declaring `api_` before either of them would hand it unconstructed pointers.
Module::Module(std::shared_ptr<const auth::Auther> auther, TableSchemaDeps deps)
    : auther_(std::move(auther)),
      service_(std::make_shared<TableSchemaService>(std::move(deps))),
      api_(service_, auther_) {}

// Defined here because the header only forward-declares TableSchemaProvider: deleting through
// `provider_` needs the complete type, which this file includes.
Module::~Module() = default;

// Creating, replacing, patching and deleting need Who::kNonShare; the reads take kAnyCaller. The
// POST routes for commands and the two batch lookups are reads too: they use POST because the ids
// come in the body.
void Module::Routes(http::RouteTable& routes) {
  using http::TokenRule;
  // Captures the API object by reference and the member pointer by value. The object is the
  // module's own `api_`, so the handlers stay valid only as long as the module does.
  auto bind = [](auto& api, auto op) { return [&api, op](http::Context& c) { (api.*op)(c); }; };
  routes.Add({
      {"GET", "/core/t/schema", bind(api_, &TableSchemaAPI::Query), "TableSchemaAPI.Query", "list table definitions",
       TokenRule::kRequired, Who::kAnyCaller},
      {"GET", "/core/t/schema/:id", bind(api_, &TableSchemaAPI::Get), "TableSchemaAPI.Get", "read a table definition",
       TokenRule::kRequired, Who::kAnyCaller},
      {"POST", "/core/t/schema", bind(api_, &TableSchemaAPI::Create), "TableSchemaAPI.Create",
       "create a table definition", TokenRule::kRequired, Who::kNonShare},
      {"PUT", "/core/t/schema/:id", bind(api_, &TableSchemaAPI::Replace), "TableSchemaAPI.Replace",
       "replace a table definition", TokenRule::kRequired, Who::kNonShare},
      {"PATCH", "/core/t/schema/*id", bind(api_, &TableSchemaAPI::GetHandler), "TableSchemaAPI.GetHandler",
       "update a table definition or change its id", TokenRule::kRequired, Who::kNonShare},
      {"DELETE", "/core/t/schema/:id", bind(api_, &TableSchemaAPI::Delete), "TableSchemaAPI.Delete",
       "delete a table definition", TokenRule::kRequired, Who::kNonShare},
      {"GET", "/core/t/schema/tag/:id", bind(api_, &TableSchemaAPI::FindTagByID), "TableSchemaAPI.FindTagByID",
       "data points of the table", TokenRule::kRequired, Who::kAnyCaller},
      {"GET", "/core/t/schema/command/:id", bind(api_, &TableSchemaAPI::FindCommandsByID),
       "TableSchemaAPI.FindCommandsByID", "commands of the table", TokenRule::kRequired, Who::kAnyCaller},
      {"POST", "/core/t/schema/commands", bind(api_, &TableSchemaAPI::FindCommandsByIDs),
       "TableSchemaAPI.FindCommandsByIDs", "commands of the tables listed in the body", TokenRule::kRequired,
       Who::kAnyCaller},
      {"GET", "/core/t/schema/child/:id", bind(api_, &TableSchemaAPI::GetChildTable), "TableSchemaAPI.GetChildTable",
       "child tables of the table", TokenRule::kRequired, Who::kAnyCaller},
      {"GET", "/core/t/schema/parent/:id", bind(api_, &TableSchemaAPI::GetParentTable), "TableSchemaAPI.GetParentTable",
       "parent tables of the table", TokenRule::kRequired, Who::kAnyCaller},
      {"GET", "/core/t/schema/relations/:id", bind(api_, &TableSchemaAPI::GetTableRelations),
       "TableSchemaAPI.GetTableRelations", "relations of the table", TokenRule::kRequired, Who::kAnyCaller},
      {"POST", "/core/t/schema/batch/relations", bind(api_, &TableSchemaAPI::GetTableRelationsBatch),
       "TableSchemaAPI.GetTableRelationsBatch", "relations of the tables listed in the body", TokenRule::kRequired,
       Who::kAnyCaller},
      {"POST", "/core/t/schema/batch/deptmapping", bind(api_, &TableSchemaAPI::GetDeptMappingBatch),
       "TableSchemaAPI.GetDeptMappingBatch", "department relations of the tables listed in the body",
       TokenRule::kRequired, Who::kAnyCaller},
      {"GET", "/core/t/count", bind(api_, &TableSchemaAPI::StatsNodeUnderModel), "TableSchemaAPI.StatsNodeUnderModel",
       "number of devices under each device table", TokenRule::kRequired, Who::kAnyCaller},
      {"GET", "/core/t/status/stats", bind(api_, &TableSchemaAPI::StatsQuery), "TableSchemaAPI.StatsQuery",
       "online-status statistics of tables", TokenRule::kRequired, Who::kAnyCaller},
  });
}

// Runs after construction because the provider needs the registry's chain. The module keeps
// ownership and the registry gets a bare pointer; a second call would destroy the provider
// registered by the first.
Status Module::Providers(grpcserver::ProviderRegistry& providers) {
  provider_ = std::make_unique<TableSchemaProvider>(providers.Chain(), service_, auther_);
  // The leading `::core::` picks the gRPC service; the unqualified name would find the business
  // class of this namespace. The audiences follow the HTTP routes: the four writes are kNonShare.
  return providers.Add<::core::TableSchemaService>(provider_.get(), {{"Query", Who::kAnyCaller},
                                                                     {"QueryDeviceByDriverAndGroup", Who::kAnyCaller},
                                                                     {"QueryEmulator", Who::kAnyCaller},
                                                                     {"Get", Who::kAnyCaller},
                                                                     {"Delete", Who::kNonShare},
                                                                     {"Update", Who::kNonShare},
                                                                     {"Replace", Who::kNonShare},
                                                                     {"Create", Who::kNonShare},
                                                                     {"StatsQuery", Who::kAnyCaller},
                                                                     {"FindCommandByID", Who::kAnyCaller}});
}

}  // namespace core::schema
