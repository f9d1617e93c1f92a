#include "cache/department.h"

#include "cache/read_path.h"

namespace core::cache::department {
namespace {
detail::ByIdKind<DeptSchema>& Kind() {
  static detail::ByIdKind<DeptSchema> k("dept");
  return k;
}
}  // namespace

Result<Shared<DeptSchema>> Get(const Ctx& ctx, redis::Client& redis, data::DataAquisitionClient& data,
                       const std::string& project_id, const std::string& id) {
  return Kind().Get(ctx, redis, data, project_id, id);
}

Result<std::vector<Shared<DeptSchema>>> GetByList(const Ctx& ctx, redis::Client& redis, data::DataAquisitionClient& data,
                                          const std::string& project_id, const std::vector<std::string>& ids) {
  return Kind().GetByList(ctx, redis, data, project_id, ids);
}

Status TriggerDelete(const Ctx& ctx, redis::Client& redis, const std::string& project_id, const std::string& id) {
  return Kind().TriggerDelete(ctx, redis, project_id, id);
}

}  // namespace core::cache::department
