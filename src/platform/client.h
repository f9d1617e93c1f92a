// The platform client: the one object through which the system calls the platform's other services and its own
// core service. Built once by the wiring right after the etcd client; its typed calls take and return plain types.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frame/base/clock.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "platform/config.h"
#include "platform/doc.h"

namespace core::etcd {
class Client;
}

namespace core::platform {

namespace auth {
class Client;
class CustomCredential;
}  // namespace auth
class Registry;
class SpmHolder;
class CoreHolder;
class FlowHolder;
class WarningHolder;
class DriverHolder;
class DataServiceHolder;
class EngineHolder;
class ReportHolder;
class LiveHolder;
class AlgorithmHolder;

// What the flow engine answers to a run: the id of the job it started.
struct RunResponse {
  std::string job;
};

struct ClientOptions {
  SettingsStore* store = nullptr;                  // null: the process's settings store
  std::string registry_namespace = "/microservices";
  const std::vector<std::string>* environ_entries = nullptr;  // null: the process environment
};

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The service's access token (fetched when none is valid).
  Result<std::string> GetToken();

  const Config& Cfg() const { return cfg_; }
  auth::Client& AuthClient() { return *auth_client_; }
  SpmHolder& SpmClient() { return *spm_client_; }
  CoreHolder& CoreClient() { return *core_client_; }
  FlowHolder& FlowClient() { return *flow_client_; }
  WarningHolder& WarningClient() { return *warning_client_; }
  DriverHolder& DriverClient() { return *driver_client_; }
  DataServiceHolder& DataServiceClient() { return *data_service_client_; }
  EngineHolder& FlowEngineClient() { return *flow_engine_client_; }
  ReportHolder& ReportClient() { return *report_client_; }
  LiveHolder& LiveClient() { return *live_client_; }
  AlgorithmHolder& AlgorithmClient() { return *algorithm_client_; }

  // ---- flow engine ("flow-engine") ----------------------------------------------------------------------------
  // Starts one run of a flow: the project (sent unchanged, also when empty), the flow's definition as JSON text,
  // the starting element as JSON bytes and the run's variables.
  Result<RunResponse> Run(const Ctx& ctx, const std::string& project_id, const std::string& flow_config,
                          const std::string& element, const Doc& variables);
  Status Resume(const Ctx& ctx, const std::string& project_id, const std::string& job_id,
                const std::string& element_id, const Doc& variables);
  Status Fail(const Ctx& ctx, const std::string& project_id, const std::string& job_id, const std::string& element_id,
              const std::string& err_message);

  // ---- core ("core") ----------------------------------------------------------------------------------------------
  // The records of one table: the reply's count, also beside a decoding failure; an empty result leaves `result`.
  CountResult QueryTableData(const Ctx& ctx, const std::string& project_id, const std::string& table_name,
                             const Doc& query, Target result);
  // The table definitions through the core's HTTP route "/core/t/schema".
  Status RestQueryTableSchema(const Ctx& ctx, const std::string& project_id, const Doc& query, Target result);

 private:
  friend struct ClientBuilder;
  Client();

  Config cfg_;
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<auth::Client> auth_client_;
  std::shared_ptr<auth::CustomCredential> credential_;
  std::unique_ptr<SpmHolder> spm_client_;
  std::unique_ptr<CoreHolder> core_client_;
  std::unique_ptr<FlowHolder> flow_client_;
  std::unique_ptr<WarningHolder> warning_client_;
  std::unique_ptr<DriverHolder> driver_client_;
  std::unique_ptr<DataServiceHolder> data_service_client_;
  std::unique_ptr<EngineHolder> flow_engine_client_;
  std::unique_ptr<ReportHolder> report_client_;
  std::unique_ptr<LiveHolder> live_client_;
  std::unique_ptr<AlgorithmHolder> algorithm_client_;
};

// The client and its clean-up action, which closes every connection a holder opened.
struct OpenedClient {
  std::shared_ptr<Client> client;
  std::function<void()> cleanup;
};

// Works out the effective configuration, builds the registry over `cli`, the auth client and every service holder;
// the algorithm holder connects at once. Fails with the configuration's or the algorithm holder's error.
// `clock`: the process's one clock, which the service token's validity is read by.
Result<OpenedClient> NewClient(const std::shared_ptr<etcd::Client>& cli, Config cfg, std::shared_ptr<core::Clock> clock,
                               const ClientOptions& opts = {});

}  // namespace core::platform
