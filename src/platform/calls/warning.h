// Typed calls of the warning service ("warning"): alarms and alarm rules. Every member sends "x-request-project"
// (an empty project as "default"). Status-false replies of the alarm calls and of QueryRule and BatchCreateRule are
// status-400 errors with the reply's code; those of UpdateRule, DeleteRule and ReplaceRule carry the reply's info.
#pragma once

#include <string>

#include "platform/client.h"

namespace core::platform {

// The alarms that `query` selects and the total. `token` travels as "Authorization" as it is: a non-empty one in
// place of the service's token; an empty one is sent empty and the service's token is added beside it. `archive`
// is the archive flag as text ("false", or empty).
CountResult QueryWarn(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& token,
                      const std::string& archive, const Doc& query, Target result);
// One alarm; the raw result bytes, decoded only when a target is given. The archive flag comes before the id.
Result<std::string> GetWarn(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& archive,
                            const std::string& id, Target result = {});
Status CreateWarn(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& create_data, Target result);
Status BatchCreateWarn(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& create_data,
                       Target result);

CountResult QueryRule(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query, Target result);
Status BatchCreateRule(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& create_data,
                       Target result);
Status UpdateRule(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                  const Doc& update_data, Target result);
Status DeleteRule(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id, Target result);
Status ReplaceRule(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                   const Doc& update_data, Target result);

}  // namespace core::platform
