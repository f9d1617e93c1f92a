/*
 * Answers the gRPC reads of catalogs from the same CatalogService that serves HTTP. Each method
 * hands Serve a lambda that takes the project from the call's metadata, asks the service and
 * encodes the result into the reply; errors travel back as a Status.
 */
#include "record/catalog_provider.h"

#include "platform/metadata.h"
#include "rpc/reply.h"
#include "sql/query_bytes.h"
#include "util/json_text.h"

namespace core::record {
namespace {

// The call's project: "无Token认证信息" without a token, "无项目信息" without a project.
Result<std::string> ProjectOf(const Ctx& ctx) {
  // The token is tested before the project, so a call lacking both is refused for the token.
  auto meta = platform::GetMetaData(ctx);
  if (!meta) return Fail(meta.error());
  if (meta->token.empty()) return Fail(Errorf("无Token认证信息"));
  if (meta->project_id.empty()) return Fail(Errorf("无项目信息"));
  return meta->project_id;
}

// The encoder may throw, so the reply is filled only once the whole text exists; a failure leaves
// it untouched and becomes an error Status.
Status Answer(api::Response& out, const Json& doc) {
  std::string text;
  try {
    text = util::JsonEncode(doc);
  } catch (const std::exception& e) {
    return Fail(Errorf(std::string("序列化数据错误,") + e.what()));
  }
  rpc::SetOk(out, text);
  return Ok();
}

}  // namespace

CatalogProvider::CatalogProvider(const grpcserver::UnaryChain& chain, std::shared_ptr<const CatalogService> service)
    : Provider(chain), service_(std::move(service)) {}

grpc::Status CatalogProvider::Query(grpc::ServerContextBase* sc, const api::QueryRequest* req, api::Response* reply) {
  // __func__ is evaluated here, outside the lambda, and so yields "Query"; inside it would name
  // the lambda's call operator.
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    auto option = sql::QueryOptionOfBytes(req->query());
    if (!option) return Fail(option.error());
    auto project = ProjectOf(ctx);
    if (!project) return Fail(project.error());
    auto list = service_->Query(ctx, *project, std::move(*option));
    if (!list) return Fail(list.error());
    // Starting from an array makes an empty list encode as [] and not as null.
    Json items = Json::array();
    for (const auto& f : list->items) items.push_back(f.ToJson());
    return Answer(out, items);
  });
}

grpc::Status CatalogProvider::Get(grpc::ServerContextBase* sc, const api::GetOrDeleteRequest* req,
                                  api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    auto project = ProjectOf(ctx);
    if (!project) return Fail(project.error());
    auto form = service_->Get(ctx, *project, req->id());
    if (!form) return Fail(form.error());
    return Answer(out, form->ToJson());
  });
}

}  // namespace core::record
