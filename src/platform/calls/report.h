// Typed calls of the report service ("report"): reports and report copies. Every member sends "x-request-project"
// (an empty project as "default"). Status-false replies of the query, get and create members are status-400 errors
// with the reply's code; those of the update and delete members carry the reply's info over "响应不成功, <detail>".
#pragma once

#include <string>

#include "platform/client.h"

namespace core::platform {

CountResult QueryReport(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query, Target result);
Result<std::string> GetReport(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                              Target result = {});
Status CreateReport(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& create_data, Target result);
Status BatchCreateReport(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& create_data,
                         Target result);
Status UpdateReport(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                    const Doc& update_data, Target result);
Status DeleteReport(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id, Target result);
Status ReplaceReport(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                     const Doc& update_data, Target result);
CountResult QueryReportCopy(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query, Target result);
Status BatchCreateReportCopy(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& create_data,
                             Target result);
Status UpdateReportCopy(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                        const Doc& update_data, Target result);
Status DeleteReportCopy(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id, Target result);
Status ReplaceReportCopy(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                         const Doc& update_data, Target result);

}  // namespace core::platform
