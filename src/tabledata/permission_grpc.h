// The gRPC methods FindTableDataDeptByDeptIDs and GetWarningFilterIDs of TableDataService. The provider's
// overrides call the chained forms; the bodies are what the unary chain runs (the call's metadata in `ctx`).
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include "api/api.pb.h"
#include "frame/auth/auther.h"
#include "frame/base/ctx.h"
#include "frame/grpc/chain.h"
#include "tabledata/permission_service.h"

namespace core::tabledata {

// `data`: {"table": text, "data": [department ids]}; the reply's result is the list of granted entries.
Status FindTableDataDeptByDeptIDsBody(const PermissionService& service, Ctx& ctx, const api::CreateRequest& req,
                                      api::Response& reply);
// The reply's result is the caller's warning filter.
Status GetWarningFilterIDsBody(const PermissionService& service, const auth::Auther& auther, Ctx& ctx,
                               const api::EmptyRequest& req, api::Response& reply);

grpc::Status FindTableDataDeptByDeptIDs(const grpcserver::UnaryChain& chain, const PermissionService& service,
                                        grpc::ServerContextBase* sc, const api::CreateRequest* req,
                                        api::Response* reply);
grpc::Status GetWarningFilterIDs(const grpcserver::UnaryChain& chain, const PermissionService& service,
                                 const auth::Auther& auther, grpc::ServerContextBase* sc, const api::EmptyRequest* req,
                                 api::Response* reply);

}  // namespace core::tabledata
