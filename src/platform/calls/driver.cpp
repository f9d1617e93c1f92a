#include "platform/calls/driver.h"

#include "platform/calls/shapes.h"

namespace core::platform {
namespace {

using calls::Decoded;
using calls::Exchange;
using calls::ProjectCall;
using calls::ReplyForm;
using DS = ::driver::DriverService::Stub;

}  // namespace

Status BatchCommand(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& data, Target result) {
  return call::Create(ctx, project_id, c.DriverClient(), &DriverHolder::GetDriverServiceClient, &DS::BatchCommand,
                      data, result, ReplyForm::kCoded);
}

Status ChangeCommand(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                     const Doc& data, Target result) {
  auto build = [&]() -> Result<api::UpdateRequest> {
    if (auto st = call::Checks({{!data.Given(), call::kUpdateEmpty}}); !st) return core::Fail(st.error());
    auto d = call::EncodeFixed(data, call::kMarshalUpdate);
    if (!d) return core::Fail(d.error());
    api::UpdateRequest req;
    req.set_id(id);
    req.set_data(std::move(*d));
    return req;
  };
  return Decoded(Exchange(Ok(), c.DriverClient(), &DriverHolder::GetDriverServiceClient, &DS::ChangeCommand, build,
                          ProjectCall(ctx, project_id), ReplyForm::kCoded),
                 result);
}

Status HttpProxy(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& type_id,
                 const std::string& group_id, const Doc& headers, const Doc& data, Target result) {
  const std::string project = project_id.empty() ? std::string("default") : project_id;
  auto build = [&]() -> Result<::driver::ClientHttpProxyRequest> {
    if (auto st = call::Checks({{!data.Given(), "数据为空"}}); !st) return core::Fail(st.error());
    ::driver::ClientHttpProxyRequest req;
    if (headers.Given()) {
      auto h = call::EncodeFixed(headers, "headers序列化失败");
      if (!h) return core::Fail(h.error());
      req.set_headers(std::move(*h));
    }
    auto d = call::EncodeFixed(data, "数据为空");
    if (!d) return core::Fail(d.error());
    req.set_projectid(project);
    req.set_type(type_id);
    req.set_groupid(group_id);
    req.set_data(std::move(*d));
    return req;
  };
  return Decoded(Exchange(Ok(), c.DriverClient(), &DriverHolder::GetDriverServiceClient, &DS::HttpProxy, build,
                          ProjectCall(ctx, project_id), ReplyForm::kCoded),
                 result);
}

}  // namespace core::platform
