// The table schema service: the business operations on table definitions over the shared definition store, their
// HTTP faces under "/core/t/schema" and TableSchemaService over gRPC.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "backup/source_list.h"
#include "frame/auth/auther.h"
#include "frame/base/module.h"
#include "schema/table_schema_api.h"
#include "schema/table_schema_service.h"

namespace core::schema {

class TableSchemaProvider;

class Module final : public core::Module, public backup::SourceModule {
 public:
  // `deps.store`: the shared definition store (the app's, so every module sees one row-type cache).
  Module(std::shared_ptr<const auth::Auther> auther, TableSchemaDeps deps);
  ~Module() override;

  std::string_view Name() const override { return "schema"; }
  void Routes(http::RouteTable& routes) override;
  Status Providers(grpcserver::ProviderRegistry& providers) override;
  void BackupSources(backup::SourceList& sources) override;

  std::shared_ptr<const TableSchemaService> Service() const { return service_; }

 private:
  // Members in dependency order: services, handlers, providers.
  std::shared_ptr<const auth::Auther> auther_;
  std::shared_ptr<const TableSchemaService> service_;
  TableSchemaAPI api_;
  std::unique_ptr<TableSchemaProvider> provider_;  // built once the server's chain exists
};

}  // namespace core::schema
