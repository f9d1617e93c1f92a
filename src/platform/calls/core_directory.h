// Typed calls of the core's directory and data services: messages, the operation log (reading), data queries,
// roles, catalogs, departments, settings, apps, system variables and the task manager (which this system's core
// does not serve: its members end in "请求错误, ..." with the status Unimplemented there). Every member sends
// "x-request-project" (an empty project as "default") and fails with the reply's info over
// "响应不成功, <detail>" when the core answers status false.
#pragma once

#include <string>

#include "platform/client.h"

namespace core::platform {

// ---- messages and the operation log ----
Status CreateMessage(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& create_data,
                     Target result);
// The count is the total the core reports; 0 on every failure.
CountResult QueryMessage(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query, Target result);
Result<std::string> GetLog(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                           Target result = {});
CountResult QueryLog(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query, Target result);

// ---- data queries ----
// The latest values of a list of data-point selections.
Status PostLatest(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& create_data, Target result);
// The history of a list of time-series queries (as a query, or as the data of a create request).
Status GetQuery(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query, Target result);
Status PostQuery(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& create_data, Target result);

// ---- roles ----
Status QueryRole(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query, Target result);
// Whether the end user whose token travels as "Authorization" is an administrator ("无Token认证信息" when empty).
Status AdminRoleCheck(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& token,
                      Target result);
Result<std::string> GetRole(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                            Target result = {});

// ---- catalogs, departments, settings, apps ----
Status QueryCatalog(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query, Target result);
Result<std::string> GetCatalog(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                               Target result = {});
Status QueryDept(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query, Target result);
Result<std::string> GetDept(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                            Target result = {});
Status QuerySetting(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query, Target result);
Status QueryApp(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query, Target result);
Result<std::string> GetApp(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                           Target result = {});

// ---- system variables ----
Status QuerySystemVariable(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query,
                           Target result);
Result<std::string> GetSystemVariable(Client& c, const Ctx& ctx, const std::string& project_id,
                                      const std::string& id, Target result = {});
Status DeleteSystemVariable(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                            Target result);
Status UpdateSystemVariable(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                            const Doc& update_data, Target result);
Status ReplaceSystemVariable(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                             const Doc& update_data, Target result);
Status CreateSystemVariable(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& create_data,
                            Target result);

// ---- task manager ----
Status QueryTaskManager(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query, Target result);
Result<std::string> GetTaskManager(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                                   Target result = {});
Status DeleteTaskManager(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                         Target result);
Status UpdateTaskManager(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                         const Doc& update_data, Target result);
Status ReplaceTaskManager(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                          const Doc& update_data, Target result);
Status CreateTaskManager(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& create_data,
                         Target result);

}  // namespace core::platform
