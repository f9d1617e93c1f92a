#include "schema/module.h"

#include "frame/grpc/router.h"
#include "frame/http/route_table.h"
#include "schema/table_schema_provider.h"

namespace core::schema {

Module::Module(std::shared_ptr<const auth::Auther> auther, TableSchemaDeps deps)
    : auther_(std::move(auther)),
      service_(std::make_shared<TableSchemaService>(std::move(deps))),
      api_(service_, auther_) {}

Module::~Module() = default;

void Module::Routes(http::RouteTable& routes) {
  using http::TokenRule;
  auto bind = [](auto& api, auto op) { return [&api, op](http::Context& c) { (api.*op)(c); }; };
  routes.Add({
      {"GET", "/core/t/schema", bind(api_, &TableSchemaAPI::Query), "TableSchemaAPI.Query", "list table definitions",
       TokenRule::kRequired},
      {"GET", "/core/t/schema/:id", bind(api_, &TableSchemaAPI::Get), "TableSchemaAPI.Get",
       "read a table definition", TokenRule::kRequired},
      {"POST", "/core/t/schema", bind(api_, &TableSchemaAPI::Create), "TableSchemaAPI.Create",
       "create a table definition", TokenRule::kRequired},
  });
}

Status Module::Providers(grpcserver::ProviderRegistry& providers) {
  provider_ = std::make_unique<TableSchemaProvider>(providers.Chain(), service_, auther_);
  return providers.Add<::core::TableSchemaService>(provider_.get());
}

}  // namespace core::schema
