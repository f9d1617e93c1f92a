// Typed calls of the flow service ("flow"): flow tasks, flows and flow trigger records. Every member sends
// "x-request-project" (an empty project as "default"). Status-false replies of the query, get and create members and
// of UpdateFlow are status-400 errors with the reply's code; those of the delete, replace and the other update
// members carry the reply's info over "响应不成功, <detail>".
#pragma once

#include <string>

#include "platform/client.h"

namespace core::platform {

Status CreateFlowTask(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& create_data, Target result);
Result<std::string> GetFlowTask(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                                Target result = {});
CountResult QueryFlowTask(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query, Target result);
Status BatchCreateFlowTask(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& create_data,
                           Target result);
Status DeleteFlowTask(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id, Target result);
Status UpdateFlowTask(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                      const Doc& update_data, Target result);
Status ReplaceFlowTask(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                       const Doc& update_data, Target result);
CountResult QueryFlow(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query, Target result);
Result<std::string> GetFlow(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                            Target result = {});
Status UpdateFlow(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                  const Doc& update_data, Target result);
Status BatchCreateFlow(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& create_data, Target result);
Status DeleteFlow(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id, Target result);
Status ReplaceFlow(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                   const Doc& update_data, Target result);
Status CreateFlowTriggerRecord(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& create_data,
                               Target result);

// Changes the flow tasks that `query` selects with `update_data` ("更新数据为空" when absent); nothing is decoded.
Status UpdateFlowTaskFilter(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query,
                            const Doc& update_data);

}  // namespace core::platform
