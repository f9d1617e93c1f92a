/*
 * Answers the gRPC read of the settings document: it decodes the query option, takes token and
 * project from the call's metadata, resolves the user and passes all of it to the settings
 * service.
 */
#include "settings/setting_provider.h"

#include "frame/grpc/token_check.h"
#include "rpc/reply.h"
#include "sql/query_bytes.h"

namespace core::settings {

SettingProvider::SettingProvider(const grpcserver::UnaryChain& chain, std::shared_ptr<const SettingService> service,
                                 std::shared_ptr<const auth::Auther> auther)
    : Provider(chain), service_(std::move(service)), auther_(std::move(auther)) {}

grpc::Status SettingProvider::Query(grpc::ServerContextBase* sc, const api::QueryRequest* req, api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    auto parsed = sql::QueryOptionOfBytes(req->query());
    if (!parsed) return Fail(parsed.error());
    sql::QueryOption option = std::move(*parsed);
    // Both values travel in the metadata, not in the request message; an empty one is refused
    // before the token is parsed.
    const std::string token = grpcserver::MetadataValue(ctx.metadata, grpcserver::kAuthorizationKey);
    const std::string project = grpcserver::MetadataValue(ctx.metadata, grpcserver::kProjectKey);
    if (token.empty()) return Fail(Errorf("无Token认证信息"));
    if (project.empty()) return Fail(Errorf("无项目信息"));
    auto user = auther_->ParseUserID(ctx, token);
    if (!user) return Fail(user.error());
    // The user id decides whether secrets come back masked, since nothing masks them after this
    // call.
    auto read = service_->Query(ctx, project, user->user_id, option);
    if (!read) return Fail(read.error());
    rpc::SetOkJson(out, read->document);
    return Ok();
  });
}

}  // namespace core::settings
