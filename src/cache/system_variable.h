// System variables by id: in process (project, id), then the Redis hash "<project>:system_variable", then the data
// client (resource "systemVariable").
#pragma once

#include <string>

#include "cache/client.h"
#include "entity/system_variable.h"
#include "cache/cache.h"

namespace core::cache {
class Caches;
}

namespace core::cache::system_variable {

using entity::SystemVariableSchema;

Result<Shared<SystemVariableSchema>> Get(const Ctx& ctx, Caches& caches, redis::Client& redis, data::DataAquisitionClient& data,
                                         const std::string& project_id, const std::string& id);

// Drops the process's item, then removes the Redis entry and the variable's field of the hash by uid
// ("<project>:system_variable:uid") as one transaction. A variable without a Redis entry fails with
// "查询数据错误, ...".
Status TriggerDelete(const Ctx& ctx, Caches& caches, redis::Client& redis, const std::string& project_id, const std::string& id);

}  // namespace core::cache::system_variable
