#include "frame/grpc/router.h"

namespace core::grpcserver {

GrpcRouter::GrpcRouter(CoreProviders providers) : providers_(providers) {}

template <class Service>
grpc::Service* GrpcRouter::OrDefault(Service* provider) {
  if (provider) return provider;
  defaults_.push_back(std::make_unique<Service>());
  return defaults_.back().get();
}

void GrpcRouter::Register(grpc::ServerBuilder& builder) {
  const auto& p = providers_;
  builder.RegisterService(OrDefault(p.app));
  builder.RegisterService(OrDefault(p.user));
  builder.RegisterService(OrDefault(p.log));
  builder.RegisterService(OrDefault(p.table_schema));
  builder.RegisterService(OrDefault(p.table_record));
  builder.RegisterService(OrDefault(p.table_data));
  builder.RegisterService(OrDefault(p.catalog));
  builder.RegisterService(OrDefault(p.dept));
  builder.RegisterService(OrDefault(p.data));
  builder.RegisterService(OrDefault(p.message));
  builder.RegisterService(OrDefault(p.role));
  builder.RegisterService(OrDefault(p.setting));
  builder.RegisterService(OrDefault(p.system_variable));
  builder.RegisterService(OrDefault(p.backup));
}

std::vector<std::string> GrpcRouter::ServiceNames() {
  return {
      ::core::AppService::service_full_name(),         ::core::UserService::service_full_name(),
      ::core::LogService::service_full_name(),         ::core::TableSchemaService::service_full_name(),
      ::core::TableRecordService::service_full_name(), ::core::TableDataService::service_full_name(),
      ::core::CatalogService::service_full_name(),     ::core::DeptService::service_full_name(),
      ::core::DataQueryService::service_full_name(),   ::core::MessageService::service_full_name(),
      ::core::RoleService::service_full_name(),        ::core::SettingService::service_full_name(),
      ::core::SystemVariableService::service_full_name(), ::core::BackupService::service_full_name(),
  };
}

}  // namespace core::grpcserver
