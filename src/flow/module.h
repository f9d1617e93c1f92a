// The flow triggers as the app builds them: one object serving the table-definition writer, the record writer and
// the login service through their seams, over the caches, Redis, the data client, the platform client (the flow
// engine), the script runner of template scripts and the process's unique start times. The module has no routes:
// flows themselves are served by the platform's flow service.
#pragma once

#include <memory>
#include <string>

#include "flow/flow_start.h"
#include "flow/script_runner.h"
#include "flow/triggers.h"
#include "frame/base/module.h"
#include "schema/table_schema_service.h"
#include "tabledata/table_data_writer.h"

namespace core::flow {

struct TriggerDeps {
  std::shared_ptr<cache::Caches> caches;
  std::shared_ptr<redis::Client> redis;
  std::shared_ptr<cache::DataAquisitionClient> data;
  std::shared_ptr<platform::Client> api;
  std::shared_ptr<ScriptRunner> runner;  // null: template scripts fail, everything else works
  std::shared_ptr<UniqueTime> unique;
  std::shared_ptr<Clock> clock;  // required: the triggers' present, the unique times, the script instances' age
};

class Triggers final : public schema::TableFlowTrigger, public tabledata::RecordFlowTrigger, public LoginFlowTrigger {
 public:
  explicit Triggers(TriggerDeps deps);

  Status TriggerTableModifyFlow(const Ctx& ctx, const std::string& project, const std::string& trigger_type,
                                const std::string& user_id, const Json& data) const override;
  // The record is copied: the seam hands it over read-only. The deletion pass that leaves markers for the second
  // call goes through TriggerExtModifyFlowInPlace.
  Status TriggerExtModifyFlow(const Ctx& ctx, const std::string& project, const std::string& table_id,
                              const std::string& trigger_type, const Json& data, const Json& before,
                              const std::string& operation, const std::string& user_id) const override;
  // The first call of a deletion: marks in `data` the flows whose record filter the record still meets.
  Status TriggerDeleteCheck(const Ctx& ctx, const std::string& project, const std::string& table_id,
                            const std::string& trigger_type, Json& data, const std::string& user_id) const override;
  Status TriggerExtModifyFlowInPlace(const Ctx& ctx, const std::string& project, const std::string& table_id,
                                     const std::string& trigger_type, Json& data, const Json& before,
                                     const std::string& operation, const std::string& user_id) const;
  Status TriggerLoginFlow(const Ctx& ctx, const std::string& project_id, const Json& login,
                          const DeptMap& departments) const override;

 private:
  TriggerDeps deps_;
  TriggerEnv env_;
};

class Module final : public core::Module {
 public:
  // Draws the unique-time state and compiles the script runner's libraries; either failing stops the start.
  static Result<std::unique_ptr<Module>> New(TriggerDeps deps, ScriptRunnerOptions script_options = {});

  std::string_view Name() const override { return "flow"; }

  const std::shared_ptr<Triggers>& triggers() const { return triggers_; }

 private:
  explicit Module(std::shared_ptr<Triggers> triggers) : triggers_(std::move(triggers)) {}
  std::shared_ptr<Triggers> triggers_;
};

}  // namespace core::flow
