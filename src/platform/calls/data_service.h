// Typed calls of the data service ("data-service"): the data interface groups and data interfaces (record calls
// in pairs that behave alike) and the proxy that runs one data interface. Every member sends "x-request-project"
// (an empty project as "default"); a reply with status false is a status-400 error with the reply's code. Every
// failure answers count 0.
#pragma once

#include <cstdint>
#include <string>

#include "platform/client.h"

namespace core::platform {

// The answer of one data interface run: its HTTP status, its headers as the data service encodes them, its body.
struct ProxyResult {
  int32_t code = 0;
  std::string headers;
  std::string body;
};

// ---- data interface groups ----
// The records decoded into `result` (an empty result fails to decode) and the total the service reports.
CountResult QueryDataGroup(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query,
                           Target result);
// A batch of records; the reply's count. The reply's result is not decoded.
CountResult CreateDataGroups(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& create_data,
                             Target result);
Status ReplaceDataGroup(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                        const Doc& create_data);
Status UpdateDataGroup(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                       const Doc& create_data);
Status DeleteDataGroup(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id);
CountResult DeleteManyDataGroups(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& filter);

// ---- data interfaces ----
CountResult QueryDataInterface(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query,
                               Target result);
CountResult CreateDataInterfaces(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& create_data,
                                 Target result);
Status ReplaceDataInterface(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                            const Doc& create_data);
Status UpdateDataInterface(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                           const Doc& create_data);
Status DeleteDataInterface(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id);
CountResult DeleteManyDataInterfaces(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& filter);

// Runs the data interface `key` with the request document `data` (an object; an empty one is sent as {}). Any
// reply with status true is a success, whatever its HTTP status; status false is a status-400 error with the
// reply's code and the message "响应不成功, <info>, <detail>".
Result<ProxyResult> DataInterfaceProxy(Client& c, const Ctx& ctx, const std::string& project_id,
                                       const std::string& key, const Doc& data);

}  // namespace core::platform
