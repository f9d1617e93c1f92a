// Calls of the project management service ("spm"): projects and platform-wide settings. They are bound to no
// project: none sends "x-request-project". The gRPC members send the metadata of the given call context (none for
// a plain `Ctx`), to which the connection adds the service's token unless it holds a non-empty "authorization".
// A reply with status false is a status-400 error with the reply's code and the message "响应不成功, <detail>".
#pragma once

#include <string>

#include "platform/client.h"
#include "platform/metadata.h"

namespace core::platform {

// GET "/spm/project" with the JSON of `query` as the URL parameter "query" (none for an absent query); the reply
// body decoded into `result`. Errors of the rest client come back unchanged.
Status RestQueryProject(Client& c, const Ctx& ctx, const Doc& query, Target result);

Status DeleteProject(Client& c, const CallContext& cc, const std::string& id, Target result);
Status UpdateProject(Client& c, const CallContext& cc, const std::string& id, const Doc& update_data, Target result);
Status ReplaceProject(Client& c, const CallContext& cc, const std::string& id, const Doc& update_data,
                      Target result);
Status CreateProject(Client& c, const CallContext& cc, const Doc& create_data, Target result);
// The stub is looked up first ("获取客户端错误, <text>"); the reply's count is not passed on.
Status QueryPmSetting(Client& c, const CallContext& cc, const Doc& query, Target result);

inline Status DeleteProject(Client& c, const Ctx& ctx, const std::string& id, Target result) {
  return DeleteProject(c, CallContext{ctx, {}}, id, std::move(result));
}
inline Status UpdateProject(Client& c, const Ctx& ctx, const std::string& id, const Doc& update_data,
                            Target result) {
  return UpdateProject(c, CallContext{ctx, {}}, id, update_data, std::move(result));
}
inline Status ReplaceProject(Client& c, const Ctx& ctx, const std::string& id, const Doc& update_data,
                             Target result) {
  return ReplaceProject(c, CallContext{ctx, {}}, id, update_data, std::move(result));
}
inline Status CreateProject(Client& c, const Ctx& ctx, const Doc& create_data, Target result) {
  return CreateProject(c, CallContext{ctx, {}}, create_data, std::move(result));
}
inline Status QueryPmSetting(Client& c, const Ctx& ctx, const Doc& query, Target result) {
  return QueryPmSetting(c, CallContext{ctx, {}}, query, std::move(result));
}

}  // namespace core::platform
