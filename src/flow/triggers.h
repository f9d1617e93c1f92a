// The three flow triggers: a login, a written or deleted record of a user table and a logged change of a table
// definition each start the project's matching flows in the flow engine. Callers run a trigger in a task of the task
// pool with a fresh context of its own (project and module), never the request's; a trigger's failure is only logged
// by that caller. Per-flow failures are logged inside and the next flow follows.
#pragma once

#include <map>
#include <set>
#include <string>

#include "frame/base/clock.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::cache {
class Caches;
class DataAquisitionClient;
}  // namespace core::cache
namespace core::redis {
class Client;
}
namespace core::platform {
class Client;
}

namespace core::flow {

class ScriptRunner;
class UniqueTime;

// What the triggers read and call; owned by the flow module (or a test), living as long as every caller. A trigger
// whose caches, Redis or data client is missing fails at once; a missing engine client fails each start; a missing
// script runner fails only the templates that run scripts.
struct TriggerEnv {
  cache::Caches* caches = nullptr;
  redis::Client* redis = nullptr;
  cache::DataAquisitionClient* data = nullptr;
  platform::Client* api = nullptr;
  ScriptRunner* runner = nullptr;
  UniqueTime* unique = nullptr;
  // The present of the validity checks, the time conditions and the table events (never null).
  Clock* clock = nullptr;
};

// For each department table of the project, the logged-in user's department ids in it.
using DeptMap = std::map<std::string, std::set<std::string>>;

// The login trigger as the login service sees it.
class LoginFlowTrigger {
 public:
  virtual ~LoginFlowTrigger() = default;
  // `login`: the login's operation-log entry as a document, "user" holding the user id. Starts the project's
  // "用户登录" flows whose recipients include the user.
  virtual Status TriggerLoginFlow(const Ctx& ctx, const std::string& project_id, const Json& login,
                                  const DeptMap& departments) const = 0;
};

// Starts the "用户登录" flows of the project whose recipients include the user of `login`.
Status TriggerLoginFlow(const Ctx& ctx, const TriggerEnv& env, const std::string& project_id, Json login,
                        const DeptMap& departments);

// Starts the "表事件" flows whose event is this kind of table change and whose settings name the table. `doc` is the
// change's operation-log entry with "table", "tableTitle", "type" and "time".
Status TriggerTableModifyFlow(const Ctx& ctx, const TriggerEnv& env, const std::string& project_id,
                              const std::string& trigger_type, const std::string& user_id, const Json& doc);

// Starts the "表事件" flows of a record event. `record` carries "extFlowType" (the caller's event name), "id",
// "_table", "_title" and, in the pass before a deletion, "_deleteTrigger"; it is written in place and keeps the
// deletion markers ("_isValid|<flow id>") when the call returns. `old`: the record before the change ({} for a
// creation, the record itself for a deletion); `operate_type`: "add" for creations, empty otherwise.
Status TriggerExtModifyFlow(const Ctx& ctx, const TriggerEnv& env, const std::string& project_id,
                            const std::string& table_id, const std::string& trigger_type, Json& record,
                            const Json& old, const std::string& operate_type, const std::string& user_id);

}  // namespace core::flow
