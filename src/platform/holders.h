// The service holders: one per platform service, each with its gRPC connection and its HTTP client, both opened on
// first use under a reader/writer lock and kept until the clean-up. The getters hand out the stubs of the service's
// schema, all on the one connection.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "algorithm/algorithm.grpc.pb.h"
#include "core/core.grpc.pb.h"
#include "dataService/ds.grpc.pb.h"
#include "driver/driver.grpc.pb.h"
#include "engine/engine.grpc.pb.h"
#include "flow/flow.grpc.pb.h"
#include "live/live.grpc.pb.h"
#include "platform/config.h"
#include "platform/conn.h"
#include "platform/registry.h"
#include "platform/rest.h"
#include "report/report.grpc.pb.h"
#include "spm/spm.grpc.pb.h"
#include "warning/warning.grpc.pb.h"

namespace core::platform {

class ServiceHolder {
 public:
  ServiceHolder(std::string service_name, Config cfg, const Registry& registry, DialOptions opts,
                std::vector<HttpMiddleware> middlewares);
  virtual ~ServiceHolder() = default;
  ServiceHolder(const ServiceHolder&) = delete;
  ServiceHolder& operator=(const ServiceHolder&) = delete;

  const std::string& ServiceName() const { return service_name_; }
  const Config& Cfg() const { return config_; }

  // The HTTP client, opened if absent; or "rest error: <cause>".
  Result<std::shared_ptr<RestClient>> GetRestClient();
  // Open the gRPC connection or the HTTP client when absent: "grpc.Dial error: <cause>", "rest error: <cause>".
  Status CreateConn();
  Status CreateRestConn();
  // Closes what was opened; failures are logged.
  void Cleanup();

 protected:
  // The stub handle of one service of this holder's schema, with the connection opened if absent.
  template <class S>
  Result<GrpcStub<S>> Stub() {
    {
      std::shared_lock lk(lock_);
      if (conn_) return GrpcStub<S>(conn_);
    }
    if (auto st = CreateConn(); !st) return Fail(st.error());
    std::shared_lock lk(lock_);
    if (!conn_) return Fail(NewClientEmpty());
    return GrpcStub<S>(conn_);
  }

 private:
  static Error NewClientEmpty();

  std::shared_mutex lock_;
  std::string service_name_;
  Config config_;
  const Registry& registry_;
  DialOptions opts_;
  std::vector<HttpMiddleware> middlewares_;
  std::shared_ptr<GrpcConn> conn_;
  std::shared_ptr<RestClient> rest_client_;
};

// The project-management service, "spm".
class SpmHolder : public ServiceHolder {
 public:
  SpmHolder(Config cfg, const Registry& r, DialOptions o, std::vector<HttpMiddleware> m)
      : ServiceHolder("spm", std::move(cfg), r, std::move(o), std::move(m)) {}
  Result<GrpcStub<::spm::ProjectService>> GetProjectServiceClient() { return Stub<::spm::ProjectService>(); }
  Result<GrpcStub<::spm::UserService>> GetUserServiceClient() { return Stub<::spm::UserService>(); }
  Result<GrpcStub<::spm::SettingService>> GetSettingServiceClient() { return Stub<::spm::SettingService>(); }
};

// The core service, "core": the system reaches its own services like a peer's.
class CoreHolder : public ServiceHolder {
 public:
  CoreHolder(Config cfg, const Registry& r, DialOptions o, std::vector<HttpMiddleware> m)
      : ServiceHolder("core", std::move(cfg), r, std::move(o), std::move(m)) {}
  Result<GrpcStub<::core::AppService>> GetAppServiceClient() { return Stub<::core::AppService>(); }
  Result<GrpcStub<::core::LogService>> GetLogServiceClient() { return Stub<::core::LogService>(); }
  Result<GrpcStub<::core::UserService>> GetUserServiceClient() { return Stub<::core::UserService>(); }
  Result<GrpcStub<::core::TableSchemaService>> GetTableSchemaServiceClient() {
    return Stub<::core::TableSchemaService>();
  }
  Result<GrpcStub<::core::TableRecordService>> GetTableRecordServiceClient() {
    return Stub<::core::TableRecordService>();
  }
  Result<GrpcStub<::core::TableDataService>> GetTableDataServiceClient() { return Stub<::core::TableDataService>(); }
  Result<GrpcStub<::core::MessageService>> GetMessageServiceClient() { return Stub<::core::MessageService>(); }
  Result<GrpcStub<::core::DataQueryService>> GetDataQueryServiceClient() { return Stub<::core::DataQueryService>(); }
  Result<GrpcStub<::core::RoleService>> GetRoleServiceClient() { return Stub<::core::RoleService>(); }
  Result<GrpcStub<::core::CatalogService>> GetCatalogServiceClient() { return Stub<::core::CatalogService>(); }
  Result<GrpcStub<::core::DeptService>> GetDeptServiceClient() { return Stub<::core::DeptService>(); }
  Result<GrpcStub<::core::SettingService>> GetSettingServiceClient() { return Stub<::core::SettingService>(); }
  Result<GrpcStub<::core::SystemVariableService>> GetSystemVariableServiceClient() {
    return Stub<::core::SystemVariableService>();
  }
  Result<GrpcStub<::core::BackupService>> GetBackupServiceClient() { return Stub<::core::BackupService>(); }
  Result<GrpcStub<::core::TaskManagerService>> GetTaskManagerServiceClient() {
    return Stub<::core::TaskManagerService>();
  }
};

// The flow service, "flow".
class FlowHolder : public ServiceHolder {
 public:
  FlowHolder(Config cfg, const Registry& r, DialOptions o, std::vector<HttpMiddleware> m)
      : ServiceHolder("flow", std::move(cfg), r, std::move(o), std::move(m)) {}
  Result<GrpcStub<::flow::FlowTaskService>> GetFlowTaskServiceClient() { return Stub<::flow::FlowTaskService>(); }
  Result<GrpcStub<::flow::FlowService>> GetFlowServiceClient() { return Stub<::flow::FlowService>(); }
  Result<GrpcStub<::flow::FlowTriggerRecordService>> GetFlowTriggerRecordServiceClient() {
    return Stub<::flow::FlowTriggerRecordService>();
  }
};

// The warning service, "warning".
class WarningHolder : public ServiceHolder {
 public:
  WarningHolder(Config cfg, const Registry& r, DialOptions o, std::vector<HttpMiddleware> m)
      : ServiceHolder("warning", std::move(cfg), r, std::move(o), std::move(m)) {}
  Result<GrpcStub<::warning::WarnService>> GetWarnServiceClient() { return Stub<::warning::WarnService>(); }
  Result<GrpcStub<::warning::RuleService>> GetRuleServiceClient() { return Stub<::warning::RuleService>(); }
};

// The driver service, "driver".
class DriverHolder : public ServiceHolder {
 public:
  DriverHolder(Config cfg, const Registry& r, DialOptions o, std::vector<HttpMiddleware> m)
      : ServiceHolder("driver", std::move(cfg), r, std::move(o), std::move(m)) {}
  Result<GrpcStub<::driver::DriverService>> GetDriverServiceClient() { return Stub<::driver::DriverService>(); }
};

// The data service, "data-service".
class DataServiceHolder : public ServiceHolder {
 public:
  DataServiceHolder(Config cfg, const Registry& r, DialOptions o, std::vector<HttpMiddleware> m)
      : ServiceHolder("data-service", std::move(cfg), r, std::move(o), std::move(m)) {}
  Result<GrpcStub<::dataService::DataService>> GetDataServiceClient() { return Stub<::dataService::DataService>(); }
  Result<GrpcStub<::dataService::DataGroupService>> GetDataGroupServiceClient() {
    return Stub<::dataService::DataGroupService>();
  }
  Result<GrpcStub<::dataService::DataInterfaceService>> GetDataInterfaceServiceClient() {
    return Stub<::dataService::DataInterfaceService>();
  }
};

// The flow engine, "flow-engine". Its engine stub's getter bears the name GetDataServiceClient.
class EngineHolder : public ServiceHolder {
 public:
  EngineHolder(Config cfg, const Registry& r, DialOptions o, std::vector<HttpMiddleware> m)
      : ServiceHolder("flow-engine", std::move(cfg), r, std::move(o), std::move(m)) {}
  Result<GrpcStub<::engine::EngineService>> GetDataServiceClient() { return Stub<::engine::EngineService>(); }
  Result<GrpcStub<::engine::PluginService>> GetPluginServiceClient() { return Stub<::engine::PluginService>(); }
};

// The report service, "report".
class ReportHolder : public ServiceHolder {
 public:
  ReportHolder(Config cfg, const Registry& r, DialOptions o, std::vector<HttpMiddleware> m)
      : ServiceHolder("report", std::move(cfg), r, std::move(o), std::move(m)) {}
  Result<GrpcStub<::report::ReportService>> GetReportServiceClient() { return Stub<::report::ReportService>(); }
  Result<GrpcStub<::report::ReportCopyService>> GetReportCopyServiceClient() {
    return Stub<::report::ReportCopyService>();
  }
};

// The live video service, "live".
class LiveHolder : public ServiceHolder {
 public:
  LiveHolder(Config cfg, const Registry& r, DialOptions o, std::vector<HttpMiddleware> m)
      : ServiceHolder("live", std::move(cfg), r, std::move(o), std::move(m)) {}
  Result<GrpcStub<::live::LiveService>> GetLiveServiceClient() { return Stub<::live::LiveService>(); }
};

// The algorithm service, "algorithm": its holder opens both connections at construction (`Open`).
class AlgorithmHolder : public ServiceHolder {
 public:
  AlgorithmHolder(Config cfg, const Registry& r, DialOptions o, std::vector<HttpMiddleware> m)
      : ServiceHolder("algorithm", std::move(cfg), r, std::move(o), std::move(m)) {}
  // The HTTP client first, then the gRPC connection; the first error.
  Status Open();
  Result<GrpcStub<::algorithm::AlgorithmService>> GetAlgorithmServiceClient() {
    return Stub<::algorithm::AlgorithmService>();
  }
};

}  // namespace core::platform
