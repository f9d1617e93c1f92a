// The flows of one trigger type, in process only (project, flow type): a changed flow reaches this cache when the
// item expires, at most a minute later.
#pragma once

#include <string>
#include <vector>

#include "cache/client.h"
#include "entity/flow.h"
#include "cache/cache.h"

namespace core::cache {
class Caches;
}

namespace core::cache::flow {

// Queries the data client under a fresh context of its own.
Result<Shared<std::vector<entity::FlowSchema>>> GetByType(Caches& caches, data::DataAquisitionClient& data,
                                                          const std::string& project_id, const std::string& flow_type);

}  // namespace core::cache::flow
