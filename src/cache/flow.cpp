#include "cache/flow.h"

#include "cache/caches.h"
#include "cache/read_path.h"
#include "frame/log/log.h"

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
  if (!found && Is(found.error(), ErrorKind::kUnavailable)) {
    // Without the flow service no flow is configured anywhere: nothing to trigger (kept for the minute like any
    // answer). Said at most once a minute, with the count of lookups answered so, instead of an error line holding
    // the document on every write and login.
    log::Default().WarnAtMostEvery("not-deployed:flow", std::chrono::minutes(1),
                                   "流程服务(flow)未部署,不触发流程");
    return Shared<Flows>(std::make_shared<Flows>());
  }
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
