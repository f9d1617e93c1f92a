#include "auth/dept_provider.h"

#include "auth/grpc_caller.h"
#include "auth/org_common.h"
#include "rpc/reply.h"

namespace core::auth {

DeptProvider::DeptProvider(const grpcserver::UnaryChain& chain, std::shared_ptr<const auth::DeptService> service,
                           std::shared_ptr<const Auther> auther)
    : Provider(chain), service_(std::move(service)), auther_(std::move(auther)) {}

grpc::Status DeptProvider::Query(grpc::ServerContext* sc, const api::QueryRequest* req, api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    auto option = QueryBytes(req->query());
    if (!option) return Fail(option.error());
    auto caller = CallerOfCall(ctx, auther_.get());
    if (!caller) return Fail(caller.error());
    auto list = service_->Query(ctx, caller->project, caller->user_id, std::move(*option));
    if (!list) return Fail(list.error());
    Json items = Json::array();
    for (const auto& f : list->items) items.push_back(f.ToJson());
    auto text = EncodeAnswer(items);
    if (!text) return Fail(text.error());
    rpc::SetOk(out, *text);
    return Ok();
  });
}

grpc::Status DeptProvider::Get(grpc::ServerContext* sc, const api::GetOrDeleteRequest* req, api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    auto caller = CallerOfCall(ctx, auther_.get());
    if (!caller) return Fail(caller.error());
    auto form = service_->Get(ctx, caller->project, caller->user_id, req->id());
    if (!form) return Fail(form.error());
    auto text = EncodeAnswer(form->ToJson());
    if (!text) return Fail(text.error());
    rpc::SetOk(out, *text);
    return Ok();
  });
}

}  // namespace core::auth
