// Departments by id: in process (project, id), then the Redis hash "<project>:dept", then the data client (resource
// "dept").
#pragma once

#include <string>
#include <vector>

#include "cache/client.h"
#include "entity/dept.h"
#include "cache/cache.h"

namespace core::cache {
class Caches;
}

namespace core::cache::department {

using entity::DeptSchema;

Result<Shared<DeptSchema>> Get(const Ctx& ctx, Caches& caches, redis::Client& redis, data::DataAquisitionClient& data,
                               const std::string& project_id, const std::string& id);
// One Get per id, answered in the order of the ids (a repeated id gives a repeated entry); the first failure ends it.
Result<std::vector<Shared<DeptSchema>>> GetByList(const Ctx& ctx, Caches& caches, redis::Client& redis,
                                                  data::DataAquisitionClient& data, const std::string& project_id,
                                                  const std::vector<std::string>& ids);
// Drops the process's item and the Redis entry.
Status TriggerDelete(const Ctx& ctx, Caches& caches, redis::Client& redis, const std::string& project_id, const std::string& id);

}  // namespace core::cache::department
