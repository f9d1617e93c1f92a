#include "cache/role.h"

#include "cache/read_path.h"

namespace core::cache::role {
namespace {
detail::ByIdKind<RoleSchema>& Kind() {
  static detail::ByIdKind<RoleSchema> k("role");
  return k;
}
}  // namespace

Result<Shared<RoleSchema>> Get(const Ctx& ctx, redis::Client& redis, data::DataAquisitionClient& data,
                       const std::string& project_id, const std::string& id) {
  return Kind().Get(ctx, redis, data, project_id, id);
}

Result<std::vector<Shared<RoleSchema>>> GetByList(const Ctx& ctx, redis::Client& redis, data::DataAquisitionClient& data,
                                          const std::string& project_id, const std::vector<std::string>& ids) {
  return Kind().GetByList(ctx, redis, data, project_id, ids);
}

Status TriggerDelete(const Ctx& ctx, redis::Client& redis, const std::string& project_id, const std::string& id) {
  return Kind().TriggerDelete(ctx, redis, project_id, id);
}

}  // namespace core::cache::role
