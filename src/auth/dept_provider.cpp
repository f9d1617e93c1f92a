/*
 * Answers two gRPC read calls by handing the department service, the auther and one request field
 * to shared answer helpers, all inside the inherited Serve.
 */
#include "auth/dept_provider.h"

#include "auth/grpc_caller.h"
#include "auth/org_common.h"
#include "rpc/reply.h"

namespace core::auth {

DeptProvider::DeptProvider(const grpcserver::UnaryChain& chain, std::shared_ptr<const auth::DeptService> service,
                           std::shared_ptr<const Auther> auther)
    : Provider(chain), service_(std::move(service)), auther_(std::move(auther)) {}

grpc::Status DeptProvider::Query(grpc::ServerContextBase* sc, const api::QueryRequest* req, api::Response* reply) {
  // `__func__` is read outside the lambda, so it is "Query"; inside, it would name the lambda's
  // call operator.
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    return AnswerQuery(*service_, auther_.get(), ctx, req->query(), out);
  });
}

grpc::Status DeptProvider::Get(grpc::ServerContextBase* sc, const api::GetOrDeleteRequest* req, api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    return AnswerGet(*service_, auther_.get(), ctx, req->id(), out);
  });
}

}  // namespace core::auth
