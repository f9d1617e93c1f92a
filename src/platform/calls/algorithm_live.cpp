#include "platform/calls/algorithm_live.h"

#include "frame/log/log.h"
#include "platform/calls/shapes.h"

namespace core::platform {

Result<std::string> AlgorithmRunById(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                                     const Doc& data) {
  auto stub = call::Lookup(c.AlgorithmClient(), &AlgorithmHolder::GetAlgorithmServiceClient);
  if (!stub) return core::Fail(stub.error());
  if (auto st = call::Checks({{!data.Given(), "数据为空"}}); !st) return core::Fail(st.error());
  auto d = call::EncodeFixed(data, "数据为空");
  if (!d) return core::Fail(d.error());
  ::algorithm::ClientRunByIdRequest req;
  req.set_id(id);
  req.set_data(std::move(*d));
  auto reply = call::Invoke(*stub, calls::ProjectCall(ctx, project_id),
                            &::algorithm::AlgorithmService::Stub::Run, req);
  if (!reply) return core::Fail(call::RequestError(reply.error()));
  if (reply->code() == 200) return reply->result();
  log::Error("算法服务grpc响应错误: {}", reply->ShortDebugString());
  return core::Fail(WrapResponseWithField(nullptr, 400, "", reply->code(), Json(),
                                          fmt::format("算法服务调用失败, {}", reply->detail())));
}

Result<std::string> RtspPull(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& create_data) {
  auto build = [&]() -> Result<api::CreateRequest> {
    auto data = call::EncodeFixed(create_data, call::kMarshalCreateVariant);
    if (!data) return core::Fail(data.error());
    api::CreateRequest req;
    req.set_data(std::move(*data));
    return req;
  };
  auto reply = calls::Exchange(call::Checks({{!create_data.Given(), call::kCreateEmpty}}), c.LiveClient(),
                               &LiveHolder::GetLiveServiceClient, &::live::LiveService::Stub::Create, build,
                               calls::ProjectCall(ctx, project_id), calls::ReplyForm::kCoded);
  if (!reply) return core::Fail(reply.error());
  return reply->result();
}

}  // namespace core::platform
