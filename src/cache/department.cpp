/*
 * Forwards department calls to the one by-id cache inside the caller's Caches, so reads and
 * removals meet on the same items.
 */
#include "cache/department.h"

#include "cache/caches.h"
#include "cache/read_path.h"

namespace core::cache::department {
namespace {
detail::ByIdKind<DeptSchema>& Kind(Caches& caches) { return caches.depts; }
}  // namespace

// Id 7 of p1 is item "p1:7" in process and field "7" of "p1:dept" in Redis.
Result<Shared<DeptSchema>> Get(const Ctx& ctx, Caches& caches, redis::Client& redis, data::DataAquisitionClient& data,
                       const std::string& project_id, const std::string& id) {
  return Kind(caches).Get(ctx, redis, data, project_id, id);
}

Result<std::vector<Shared<DeptSchema>>> GetByList(const Ctx& ctx, Caches& caches, redis::Client& redis, data::DataAquisitionClient& data,
                                          const std::string& project_id, const std::vector<std::string>& ids) {
  return Kind(caches).GetByList(ctx, redis, data, project_id, ids);
}

// The in-process item is dropped first, even if the Redis removal then fails.
Status TriggerDelete(const Ctx& ctx, Caches& caches, redis::Client& redis, const std::string& project_id, const std::string& id) {
  return Kind(caches).TriggerDelete(ctx, redis, project_id, id);
}

}  // namespace core::cache::department
