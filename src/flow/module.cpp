/*
 * Binds the injected clients to one long-lived trigger object that forwards to this namespace's
 * free functions. Module::New requires the clock first, then creates the unique times and the
 * script runner from it where the caller gave none, and hands the set to Triggers. Triggers keeps
 * the shared pointers and passes raw pointers taken from them to the functions it forwards to.
 */
#include "flow/module.h"

namespace core::flow {

// The pointers in env_ borrow from deps_, so they last as long as this object. They are read from
// deps_ because `deps` has been moved from.
Triggers::Triggers(TriggerDeps deps) : deps_(std::move(deps)) {
  env_.caches = deps_.caches.get();
  env_.redis = deps_.redis.get();
  env_.data = deps_.data.get();
  env_.api = deps_.api.get();
  env_.runner = deps_.runner.get();
  env_.unique = deps_.unique.get();
  env_.clock = RequireClock(deps_.clock.get(), "flow::Triggers");
}

Status Triggers::TriggerTableModifyFlow(const Ctx& ctx, const std::string& project, const std::string& trigger_type,
                                        const std::string& user_id, const Json& data) const {
  return flow::TriggerTableModifyFlow(ctx, env_, project, trigger_type, user_id, data);
}

Status Triggers::TriggerExtModifyFlow(const Ctx& ctx, const std::string& project, const std::string& table_id,
                                      const std::string& trigger_type, const Json& data, const Json& before,
                                      const std::string& operation, const std::string& user_id) const {
  // The callee writes into the record it gets, so its edits, deletion markers included, end with
  // this copy.
  Json record = data;
  return flow::TriggerExtModifyFlow(ctx, env_, project, table_id, trigger_type, record, before, operation, user_id);
}

Status Triggers::TriggerExtModifyFlowInPlace(const Ctx& ctx, const std::string& project, const std::string& table_id,
                                             const std::string& trigger_type, Json& data, const Json& before,
                                             const std::string& operation, const std::string& user_id) const {
  return flow::TriggerExtModifyFlow(ctx, env_, project, table_id, trigger_type, data, before, operation, user_id);
}

Status Triggers::TriggerDeleteCheck(const Ctx& ctx, const std::string& project, const std::string& table_id,
                                    const std::string& trigger_type, Json& data, const std::string& user_id) const {
  // Copied before the call: passing `data` for both arguments would let the old values change
  // along with the record.
  const Json before = data;  // the markers go into `data` only
  return TriggerExtModifyFlowInPlace(ctx, project, table_id, trigger_type, data, before, "", user_id);
}

Status Triggers::TriggerLoginFlow(const Ctx& ctx, const std::string& project_id, const Json& login,
                                  const DeptMap& departments) const {
  return flow::TriggerLoginFlow(ctx, env_, project_id, login, departments);
}

Result<std::unique_ptr<Module>> Module::New(TriggerDeps deps, ScriptRunnerOptions script_options) {
  deps.clock = RequireClock(std::move(deps.clock), "flow::Module");
  if (!deps.unique) {
    auto unique = UniqueTime::Create(deps.clock);
    if (!unique) return Fail(unique.error());
    deps.unique = std::move(*unique);
  }
  // `script_options` counts only here; a runner supplied by the caller is used as it is.
  if (!deps.runner) {
    auto runner = ScriptRunner::Create(std::move(script_options), deps.clock);
    if (!runner) return Fail(runner.error());
    deps.runner = std::shared_ptr<ScriptRunner>(std::move(*runner));
  }
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<Module>(new Module(std::make_shared<Triggers>(std::move(deps))));
}

}  // namespace core::flow
