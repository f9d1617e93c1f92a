// Typed calls of the core's users, operation log (writing), table definitions and table records, reached through
// discovery of "core" like any peer. The HTTP query of table definitions is `Client::RestQueryTableSchema`.
// Every member sends "x-request-project" (an empty project as "default") and fails with the reply's info over
// "响应不成功, <detail>" when the core answers status false.
#pragma once

#include <string>

#include "platform/client.h"

namespace core::platform {

// ---- users ----
// The user of an end user's token: the token travels only as "Authorization" ("token is empty" when empty).
Status GetCurrentUserInfo(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& token,
                          Target result);
Status QueryUser(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query, Target result);
Result<std::string> GetUser(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                            Target result = {});
Status DeleteUser(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id, Target result);
Status UpdateUser(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                  const Doc& update_data, Target result);
Status ReplaceUser(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                   const Doc& update_data, Target result);
Status CreateUser(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& create_data, Target result);

// ---- operation log ----
// Stores one entry under the project. A target that cannot take the reply fails although the entry is stored.
Status CreateLog(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& create_data, Target result);

// ---- table definitions ----
Status StatsQuery(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query, Target result);
Status QueryTableSchema(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query, Target result);
// The devices of a driver and group ("groupId is empty"; the driver may be empty).
Status QueryTableSchemaDeviceByDriverAndGroup(Client& c, const Ctx& ctx, const std::string& project_id,
                                              const std::string& driver_id, const std::string& group_id,
                                              Target result);
Status QueryEmulator(Client& c, const Ctx& ctx, const std::string& project_id, Target result);
Result<std::string> GetTableSchema(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                                   Target result = {});
Status DeleteTableSchema(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                         Target result);
Status UpdateTableSchema(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                         const Doc& update_data, Target result);
Status ReplaceTableSchema(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                          const Doc& update_data, Target result);
Status CreateTableSchema(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& create_data,
                         Target result);

// ---- table records ----
Status QueryTableRecord(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query, Target result);
Result<std::string> GetTableRecord(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                                   Target result = {});
Status DeleteTableRecord(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                         Target result);
Status UpdateTableRecord(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                         const Doc& update_data, Target result);
Status ReplaceTableRecord(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                          const Doc& update_data, Target result);
Status CreateTableRecord(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& create_data,
                         Target result);

}  // namespace core::platform
