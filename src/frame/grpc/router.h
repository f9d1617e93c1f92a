// The gRPC router: one provider per core service, registered on the server in a fixed order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <grpcpp/server_builder.h>

#include "core/core.grpc.pb.h"

namespace core::grpcserver {

// The providers, as the wiring builds them; each lives until the process ends. A provider whose subsystem is not
// built yet stays null and its service is served by the generated defaults: every method answers UNIMPLEMENTED
// "method <Name> not implemented".
struct CoreProviders {
  ::core::AppService::Service* app = nullptr;
  ::core::UserService::Service* user = nullptr;
  ::core::LogService::Service* log = nullptr;
  ::core::TableSchemaService::Service* table_schema = nullptr;
  ::core::TableRecordService::Service* table_record = nullptr;
  ::core::TableDataService::Service* table_data = nullptr;
  ::core::SettingService::Service* setting = nullptr;
  ::core::MessageService::Service* message = nullptr;
  ::core::CatalogService::Service* catalog = nullptr;
  ::core::DeptService::Service* dept = nullptr;
  ::core::DataQueryService::Service* data = nullptr;
  ::core::RoleService::Service* role = nullptr;
  ::core::SystemVariableService::Service* system_variable = nullptr;
  ::core::BackupService::Service* backup = nullptr;
};

class GrpcRouter {
 public:
  explicit GrpcRouter(CoreProviders providers);
  GrpcRouter(const GrpcRouter&) = delete;
  GrpcRouter& operator=(const GrpcRouter&) = delete;

  // Registers the fourteen services on the builder, in the order App, User, Log, TableSchema, TableRecord,
  // TableData, Catalog, Dept, DataQuery, Message, Role, Setting, SystemVariable, Backup. Called once, before the
  // server is built; the router must outlive the server.
  void Register(grpc::ServerBuilder& builder);

  // The full names of the registered services, in registration order.
  static std::vector<std::string> ServiceNames();

 private:
  template <class Service>
  grpc::Service* OrDefault(Service* provider);

  CoreProviders providers_;
  std::vector<std::unique_ptr<grpc::Service>> defaults_;
};

}  // namespace core::grpcserver
