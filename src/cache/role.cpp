#include "cache/role.h"

#include "cache/caches.h"
#include "cache/read_path.h"

namespace core::cache::role {
namespace {
detail::ByIdKind<RoleSchema>& Kind(Caches& caches) { return caches.roles; }
}  // namespace

Result<Shared<RoleSchema>> Get(const Ctx& ctx, Caches& caches, redis::Client& redis, data::DataAquisitionClient& data,
                       const std::string& project_id, const std::string& id) {
  return Kind(caches).Get(ctx, redis, data, project_id, id);
}

Result<std::vector<Shared<RoleSchema>>> GetByList(const Ctx& ctx, Caches& caches, redis::Client& redis, data::DataAquisitionClient& data,
                                          const std::string& project_id, const std::vector<std::string>& ids) {
  return Kind(caches).GetByList(ctx, redis, data, project_id, ids);
}

Status TriggerDelete(const Ctx& ctx, Caches& caches, redis::Client& redis, const std::string& project_id, const std::string& id) {
  caches.admin_checks.Forget(project_id);
  return Kind(caches).TriggerDelete(ctx, redis, project_id, id);
}

}  // namespace core::cache::role
