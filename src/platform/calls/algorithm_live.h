// Typed calls of the algorithm service ("algorithm") and the live video service ("live"). Both send
// "x-request-project" (an empty project as "default") and decode nothing.
#pragma once

#include <string>

#include "platform/client.h"

namespace core::platform {

// Runs the algorithm `id` with the JSON of `data`; the reply's raw result bytes. The reply's code decides: 200 is a
// success whatever the status; any other code is logged and fails as a status-400 error with that code and the
// message "算法服务调用失败, <detail>". The stub is looked up before `data` is checked ("数据为空").
Result<std::string> AlgorithmRunById(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                                     const Doc& data);
// Hands the live service a stream to pull; its answer as text.
Result<std::string> RtspPull(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& create_data);

}  // namespace core::platform
