#include "platform/calls/spm.h"

#include "platform/calls/shapes.h"

namespace core::platform {
namespace {

using calls::Decoded;
using calls::Exchange;
using calls::ReplyForm;
using Projects = ::spm::ProjectService::Stub;
constexpr auto kProjects = &SpmHolder::GetProjectServiceClient;

Error SettingClientError(const Error& e) { return NewMsg("获取客户端错误, {}", e.Text()); }

// update: "id为空", "更新数据为空", stub lookup, encoding ("序列化更新数据为空").
Status ChangeProject(Client& c, const CallContext& cc, call::Method<::spm::ProjectService, api::UpdateRequest> method,
                     const std::string& id, const Doc& update_data, const Target& result) {
  auto checks = call::Checks({{id.empty(), call::kIdEmpty}, {!update_data.Given(), call::kUpdateEmpty}});
  auto build = [&]() -> Result<api::UpdateRequest> {
    auto data = call::EncodeFixed(update_data, call::kMarshalUpdateVariant);
    if (!data) return core::Fail(data.error());
    api::UpdateRequest req;
    req.set_id(id);
    req.set_data(std::move(*data));
    return req;
  };
  return Decoded(Exchange(checks, c.SpmClient(), kProjects, method, build, cc, ReplyForm::kCoded), result);
}

}  // namespace

Status RestQueryProject(Client& c, const Ctx& ctx, const Doc& query, Target result) {
  // No project: the request carries only the rest client's own headers.
  return call::RestQuery(ctx, std::nullopt, c.SpmClient(), "/spm/project", query, result);
}

Status DeleteProject(Client& c, const CallContext& cc, const std::string& id, Target result) {
  auto build = [&]() -> Result<api::GetOrDeleteRequest> {
    api::GetOrDeleteRequest req;
    req.set_id(id);
    return req;
  };
  return Decoded(Exchange(call::Checks({{id.empty(), call::kIdEmpty}}), c.SpmClient(), kProjects, &Projects::Delete,
                          build, cc, ReplyForm::kCoded),
                 result);
}

Status UpdateProject(Client& c, const CallContext& cc, const std::string& id, const Doc& update_data,
                     Target result) {
  return ChangeProject(c, cc, &Projects::Update, id, update_data, result);
}

Status ReplaceProject(Client& c, const CallContext& cc, const std::string& id, const Doc& update_data,
                      Target result) {
  return ChangeProject(c, cc, &Projects::Replace, id, update_data, result);
}

Status CreateProject(Client& c, const CallContext& cc, const Doc& create_data, Target result) {
  auto build = [&]() -> Result<api::CreateRequest> {
    auto data = call::EncodeFixed(create_data, call::kMarshalCreateVariant);
    if (!data) return core::Fail(data.error());
    api::CreateRequest req;
    req.set_data(std::move(*data));
    return req;
  };
  return Decoded(Exchange(call::Checks({{!create_data.Given(), call::kCreateEmpty}}), c.SpmClient(), kProjects,
                          &Projects::Create, build, cc, ReplyForm::kCoded),
                 result);
}

Status QueryPmSetting(Client& c, const CallContext& cc, const Doc& query, Target result) {
  auto build = [&]() -> Result<api::QueryRequest> {
    auto q = call::EncodeQuery(query);
    if (!q) return core::Fail(q.error());
    api::QueryRequest req;
    req.set_query(std::move(*q));
    return req;
  };
  return Decoded(Exchange(Ok(), c.SpmClient(), &SpmHolder::GetSettingServiceClient,
                          &::spm::SettingService::Stub::Query, build, cc, ReplyForm::kCoded, &SettingClientError),
                 result);
}

}  // namespace core::platform
