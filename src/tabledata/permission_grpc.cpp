/*
 * Serves two gRPC methods that return lists of record filter entries, one for given departments
 * and one for the calling user's warnings. Each entry point hands its body to the unary chain,
 * which supplies the context whose metadata holds the token and the project. A body checks its
 * input, asks the permission service for the list and writes it to the reply as JSON text.
 * Failures travel back as a Status, and the reply is filled only once the list has been
 * serialised.
 */
#include "tabledata/permission_grpc.h"

#include "frame/grpc/token_check.h"
#include "rpc/reply.h"

namespace core::tabledata {

namespace {
constexpr const char* kServiceName = "/core.TableDataService/";

// Fills both outputs and requires both to be non-empty. The token is tested first, so a call
// lacking both reports the missing token.
Status CheckMetadata(const Ctx& ctx, std::string& project, std::string& token) {
  token = grpcserver::MetadataValue(ctx.metadata, grpcserver::kAuthorizationKey);
  project = grpcserver::MetadataValue(ctx.metadata, grpcserver::kProjectKey);
  if (token.empty()) return Fail(Errorf("无Token认证信息"));
  if (project.empty()) return Fail(Errorf("无项目信息"));
  return Ok();
}

Status SetList(api::Response& reply, const std::vector<FilterTableAndData>& list) {
  std::string text;
  try {
    // Strict handling makes dump throw on text that is not valid UTF-8. The catch turns that into
    // a failed Status, so the exception does not leave the body.
    text = FilterEntriesToJson(list).dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return Fail(Errorf(std::string("序列化数据错误,") + e.what()));
  }
  rpc::SetOk(reply, text);
  return Ok();
}
}  // namespace

Status FindTableDataDeptByDeptIDsBody(const PermissionService& service, Ctx& ctx, const api::CreateRequest& req,
                                      api::Response& reply) {
  // The body first: a body that is no JSON object fails with the decoding error whatever the metadata says.
  auto body = rpc::DecodeJson(req.data());
  if (!body) return Fail(body.error());
  if (!body->is_object()) {
    return Fail(Errorf("json: cannot unmarshal " + std::string(body->type_name()) +
                       " into Go value of type map[string]interface {}"));
  }
  std::string project, token;
  if (auto st = CheckMetadata(ctx, project, token); !st) return st;
  std::string table;
  // The table is optional: a missing or non-text value reaches the service as an empty table id,
  // not as an error.
  if (auto t = body->find("table"); t != body->end() && t->is_string()) table = t->get<std::string>();
  auto data = body->find("data");
  // The list itself is required, but an empty one passes this test and goes on to the service.
  if (data == body->end() || !data->is_array()) return Fail(Errorf("未传入需要过滤的部门ID"));
  auto list = service.QueryTableDataDeptByDept(ctx, project, table, *data);
  if (!list) return Fail(list.error());
  return SetList(reply, *list);
}

Status GetWarningFilterIDsBody(const PermissionService& service, const auth::Auther& auther, Ctx& ctx,
                               const api::EmptyRequest& /*req*/, api::Response& reply) {
  std::string project, token;
  if (auto st = CheckMetadata(ctx, project, token); !st) return st;
  // The user comes from the token alone; the request message is empty and cannot name another
  // user.
  auto user = auther.ParseUserID(ctx, token);
  if (!user) return Fail(user.error());
  // The project of the call, not the token's.
  auto list = service.GetWarningFilterIDs(ctx, project, user->user_id);
  if (!list) return Fail(list.error());
  return SetList(reply, *list);
}

grpc::Status FindTableDataDeptByDeptIDs(const grpcserver::UnaryChain& chain, const PermissionService& service,
                                        grpc::ServerContextBase* sc, const api::CreateRequest* req,
                                        api::Response* reply) {
  // The body writes to the response the chain passes in, not to the reply pointer directly.
  return chain.Serve(sc, std::string(kServiceName) + "FindTableDataDeptByDeptIDs", *req, reply,
                     [&](Ctx& ctx, api::Response& out) { return FindTableDataDeptByDeptIDsBody(service, ctx, *req, out); });
}

grpc::Status GetWarningFilterIDs(const grpcserver::UnaryChain& chain, const PermissionService& service,
                                 const auth::Auther& auther, grpc::ServerContextBase* sc, const api::EmptyRequest* req,
                                 api::Response* reply) {
  return chain.Serve(sc, std::string(kServiceName) + "GetWarningFilterIDs", *req, reply, [&](Ctx& ctx, api::Response& out) {
    return GetWarningFilterIDsBody(service, auther, ctx, *req, out);
  });
}

}  // namespace core::tabledata
