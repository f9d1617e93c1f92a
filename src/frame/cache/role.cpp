#include "frame/cache/role.h"

#include "frame/cache/read_path.h"

namespace core::cache::role {

namespace {
constexpr std::string_view kKind = "role";

ExpiringCache<RoleSchema>& RoleCache() {
  static ExpiringCache<RoleSchema> c;
  return c;
}
}  // namespace

Result<Shared<RoleSchema>> Get(const Ctx& ctx, redis::Client& redis, data::DataAquisitionClient& data,
                               const std::string& project_id, const std::string& id) {
  return detail::ReadThrough(ctx, redis, data, RoleCache(), project_id, kKind, std::string(kKind), id);
}

Result<std::vector<Shared<RoleSchema>>> GetByList(const Ctx& ctx, redis::Client& redis,
                                                  data::DataAquisitionClient& data, const std::string& project_id,
                                                  const std::vector<std::string>& ids) {
  std::vector<Shared<RoleSchema>> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    auto one = Get(ctx, redis, data, project_id, id);
    if (!one) return Fail(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

Status TriggerDelete(const Ctx& ctx, redis::Client& redis, const std::string& project_id, const std::string& id) {
  RoleCache().Delete(GetKey({project_id, id}));
  return Delete(ctx, redis, project_id, kKind, id);
}

}  // namespace core::cache::role
