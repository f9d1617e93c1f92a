// The settings document of a project: in process (the project id alone), then the Redis hash "<project>:setting"
// (field "setting"), then the data client's query of the resource "setting".
#pragma once

#include <string>

#include "cache/client.h"
#include "entity/setting.h"
#include "cache/cache.h"

namespace core::cache {
class Caches;
}

namespace core::cache::setting {

using entity::SettingSchema;

// A stored document that does not decode fails with the decoder's own error.
Result<Shared<SettingSchema>> Get(const Ctx& ctx, Caches& caches, redis::Client& redis, data::DataAquisitionClient& data,
                                  const std::string& project_id);

// Drops the process's item and deletes the whole hash when it holds a field. Redis failures are returned as they
// are.
Status TriggerDelete(const Ctx& ctx, Caches& caches, redis::Client& redis, const std::string& project_id);

// The id of the first warning kind ("warning" -> "warningkind" list) whose name is the given one and whose id is a
// text; "未找到数据" when there is none.
Result<std::string> GetByWarnKindName(const Ctx& ctx, Caches& caches, redis::Client& redis, data::DataAquisitionClient& data,
                                      const std::string& project_id, const std::string& name);

}  // namespace core::cache::setting
