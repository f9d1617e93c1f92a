#include "platform/calls/flow.h"

#include "platform/calls/shapes.h"

namespace core::platform {
namespace {

using calls::ReplyForm;

}  // namespace

Status CreateFlowTask(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& create_data, Target result) {
  return call::Create(ctx, project_id, c.FlowClient(), &FlowHolder::GetFlowTaskServiceClient,
                      &::flow::FlowTaskService::Stub::Create, create_data, result, ReplyForm::kCoded,
                      call::kMarshalCreateVariant);
}

Result<std::string> GetFlowTask(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                                Target result) {
  return call::Get(ctx, project_id, c.FlowClient(), &FlowHolder::GetFlowTaskServiceClient,
                   &::flow::FlowTaskService::Stub::Get, id, result, ReplyForm::kCoded);
}

CountResult QueryFlowTask(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query, Target result) {
  return call::CountedQuery(ctx, project_id, c.FlowClient(), &FlowHolder::GetFlowTaskServiceClient,
                            &::flow::FlowTaskService::Stub::Query, query, result, ReplyForm::kCoded);
}

Status BatchCreateFlowTask(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& create_data,
                           Target result) {
  return call::Create(ctx, project_id, c.FlowClient(), &FlowHolder::GetFlowTaskServiceClient,
                      &::flow::FlowTaskService::Stub::BatchCreate, create_data, result, ReplyForm::kCoded,
                      call::kMarshalCreateVariant);
}

Status DeleteFlowTask(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id, Target result) {
  return call::Delete(ctx, project_id, c.FlowClient(), &FlowHolder::GetFlowTaskServiceClient,
                      &::flow::FlowTaskService::Stub::Delete, id, result);
}

Status UpdateFlowTask(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                      const Doc& update_data, Target result) {
  return call::Update(ctx, project_id, c.FlowClient(), &FlowHolder::GetFlowTaskServiceClient,
                      &::flow::FlowTaskService::Stub::Update, id, update_data, result);
}

Status ReplaceFlowTask(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                       const Doc& update_data, Target result) {
  return call::Update(ctx, project_id, c.FlowClient(), &FlowHolder::GetFlowTaskServiceClient,
                      &::flow::FlowTaskService::Stub::Replace, id, update_data, result);
}

CountResult QueryFlow(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query, Target result) {
  return call::CountedQuery(ctx, project_id, c.FlowClient(), &FlowHolder::GetFlowServiceClient,
                            &::flow::FlowService::Stub::Query, query, result, ReplyForm::kCoded);
}

Result<std::string> GetFlow(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                            Target result) {
  return call::Get(ctx, project_id, c.FlowClient(), &FlowHolder::GetFlowServiceClient, &::flow::FlowService::Stub::Get,
                   id, result, ReplyForm::kCoded);
}

Status UpdateFlow(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                  const Doc& update_data, Target result) {
  return call::Update(ctx, project_id, c.FlowClient(), &FlowHolder::GetFlowServiceClient,
                      &::flow::FlowService::Stub::Update, id, update_data, result, ReplyForm::kCoded,
                      call::kMarshalUpdateVariant);
}

Status BatchCreateFlow(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& create_data,
                       Target result) {
  return call::Create(ctx, project_id, c.FlowClient(), &FlowHolder::GetFlowServiceClient,
                      &::flow::FlowService::Stub::BatchCreate, create_data, result, ReplyForm::kCoded,
                      call::kMarshalCreateVariant);
}

Status DeleteFlow(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id, Target result) {
  return call::Delete(ctx, project_id, c.FlowClient(), &FlowHolder::GetFlowServiceClient,
                      &::flow::FlowService::Stub::Delete, id, result);
}

Status ReplaceFlow(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                   const Doc& update_data, Target result) {
  return call::Update(ctx, project_id, c.FlowClient(), &FlowHolder::GetFlowServiceClient,
                      &::flow::FlowService::Stub::Replace, id, update_data, result);
}

Status CreateFlowTriggerRecord(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& create_data,
                               Target result) {
  return call::Create(ctx, project_id, c.FlowClient(), &FlowHolder::GetFlowTriggerRecordServiceClient,
                      &::flow::FlowTriggerRecordService::Stub::Create, create_data, result, ReplyForm::kCoded,
                      call::kMarshalCreateVariant);
}

Status UpdateFlowTaskFilter(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query,
                            const Doc& update_data) {
  auto q = call::EncodeQuery(query);
  Status pre = q ? call::Checks({{!update_data.Given(), call::kUpdateEmpty}}) : Status(core::Fail(q.error()));
  auto build = [&]() -> Result<api::UpdateFilter> {
    auto data = call::EncodeFixed(update_data, call::kMarshalUpdate);
    if (!data) return core::Fail(data.error());
    api::UpdateFilter req;
    req.set_query(*q);
    req.set_data(std::move(*data));
    return req;
  };
  return calls::Done(calls::Exchange(pre, c.FlowClient(), &FlowHolder::GetFlowTaskServiceClient,
                                     &::flow::FlowTaskService::Stub::UpdateFilter, build,
                                     calls::ProjectCall(ctx, project_id), ReplyForm::kText));
}

}  // namespace core::platform
