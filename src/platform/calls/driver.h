// Typed calls of the driver service ("driver"): batch commands, command changes and HTTP proxy requests. Every
// member sends "x-request-project" (an empty project as "default"); a reply with status false is a status-400
// error with the reply's code and the message "响应不成功, <detail>". An empty result fails to decode.
#pragma once

#include <string>

#include "platform/client.h"

namespace core::platform {

// `data` is checked ("插入数据为空") before the driver service is reached.
Status BatchCommand(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& data, Target result);
// The stub is looked up before `data` is checked ("更新数据为空"); an empty id is sent as it is.
Status ChangeCommand(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                     const Doc& data, Target result);
// One HTTP request through a driver group: absent `headers` are sent as an empty field; absent `data` is
// "数据为空". The request also carries the project ("default" for an empty one).
Status HttpProxy(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& type_id,
                 const std::string& group_id, const Doc& headers, const Doc& data, Target result);

}  // namespace core::platform
