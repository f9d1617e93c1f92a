/*
 * Answers the role calls of gRPC by handing Serve a lambda that does the work for one request.
 * Query and Get pass the service and the authenticator to shared helpers, while AdminRoleCheck
 * goes through the steps itself: it finds the caller, asks the service and encodes the answer. A
 * step that fails returns its error before the result is set.
 */
#include "auth/role_provider.h"

#include "auth/grpc_caller.h"
#include "auth/org_common.h"
#include "rpc/reply.h"

namespace core::auth {

RoleProvider::RoleProvider(const grpcserver::UnaryChain& chain, std::shared_ptr<const auth::RoleService> service,
                           std::shared_ptr<const Auther> auther)
    : Provider(chain), service_(std::move(service)), auther_(std::move(auther)) {}

grpc::Status RoleProvider::Query(grpc::ServerContextBase* sc, const api::QueryRequest* req, api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    return AnswerQuery(*service_, auther_.get(), ctx, req->query(), out);
  });
}

grpc::Status RoleProvider::Get(grpc::ServerContextBase* sc, const api::GetOrDeleteRequest* req, api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    return AnswerGet(*service_, auther_.get(), ctx, req->id(), out);
  });
}

grpc::Status RoleProvider::AdminRoleCheck(grpc::ServerContextBase* sc, const api::EmptyRequest* req,
                                          api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    // The request is empty, so the project and the user id both come from the caller found in the
    // call's context.
    auto caller = CallerOfCall(ctx, auther_.get());
    if (!caller) return Fail(caller.error());
    auto answer = service_->AdminRoleCheck(ctx, caller->project, caller->user_id);
    if (!answer) return Fail(answer.error());
    auto text = EncodeAnswer(*answer);
    if (!text) return Fail(text.error());
    rpc::SetOk(out, *text);
    return Ok();
  });
}

}  // namespace core::auth
