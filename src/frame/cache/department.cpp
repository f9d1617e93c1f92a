#include "frame/cache/department.h"

#include "frame/cache/read_path.h"

namespace core::cache::department {

namespace {
constexpr std::string_view kKind = "dept";

ExpiringCache<DeptSchema>& DeptCache() {
  static ExpiringCache<DeptSchema> c;
  return c;
}
}  // namespace

Result<Shared<DeptSchema>> Get(const Ctx& ctx, redis::Client& redis, data::DataAquisitionClient& data,
                               const std::string& project_id, const std::string& id) {
  return detail::ReadThrough(ctx, redis, data, DeptCache(), project_id, kKind, std::string(kKind), id);
}

Result<std::vector<Shared<DeptSchema>>> GetByList(const Ctx& ctx, redis::Client& redis,
                                                  data::DataAquisitionClient& data, const std::string& project_id,
                                                  const std::vector<std::string>& ids) {
  std::vector<Shared<DeptSchema>> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    auto one = Get(ctx, redis, data, project_id, id);
    if (!one) return Fail(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

Status TriggerDelete(const Ctx& ctx, redis::Client& redis, const std::string& project_id, const std::string& id) {
  DeptCache().Delete(GetKey({project_id, id}));
  return Delete(ctx, redis, project_id, kKind, id);
}

}  // namespace core::cache::department
