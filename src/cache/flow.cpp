#include "cache/flow.h"

#include "cache/caches.h"
#include "cache/read_path.h"

namespace core::cache::flow {

namespace {

using Flows = std::vector<entity::FlowSchema>;

ExpiringCache<Flows>& FlowTypeCache(Caches& caches) { return caches.flow_types; }

Result<Shared<Flows>> Query(data::DataAquisitionClient& data, const std::string& project_id,
                            const std::string& flow_type) {
  sql::QueryOption opt;
  opt.filter = Json{{"type", flow_type}};
  opt.project = detail::Projection<entity::Flow>();
  auto found = data.Query(Ctx{}, "flow", project_id, opt);
  if (!found) return Fail(Because(detail::kDataClientText, found.error()));
  auto flows = std::make_shared<Flows>();
  if (auto st = DecodeDoc(found->data, *flows); !st) return Fail(Because(detail::kDataClientText, st.error()));
  return Shared<Flows>(std::move(flows));
}

}  // namespace

Result<Shared<Flows>> GetByType(Caches& caches, data::DataAquisitionClient& data, const std::string& project_id,
                                const std::string& flow_type) {
  const std::string key = GetKey({project_id, flow_type});
  if (auto hit = FlowTypeCache(caches).Get(key)) return hit;
  auto flows = Query(data, project_id, flow_type);
  if (!flows) return Fail(Because("按类型查询流程错误,", flows.error()));
  FlowTypeCache(caches).Set(key, *flows);
  return *flows;
}

}  // namespace core::cache::flow
