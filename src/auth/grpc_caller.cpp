#include "auth/grpc_caller.h"

#include "frame/grpc/token_check.h"
#include "util/json_text.h"

namespace core::auth {

Result<GrpcCaller> CallerOfCall(const Ctx& ctx, const Auther* auther) {
  const std::string token = grpcserver::MetadataValue(ctx.metadata, grpcserver::kAuthorizationKey);
  const std::string project = grpcserver::MetadataValue(ctx.metadata, grpcserver::kProjectKey);
  if (token.empty()) return Fail(Errorf("无Token认证信息"));
  if (project.empty()) return Fail(Errorf("无项目信息"));
  if (auther == nullptr) return Fail(errs::InternalServer());
  auto user = auther->ParseUserID(ctx, token);
  if (!user) return Fail(user.error());
  return GrpcCaller{project, user->user_id};
}

Result<std::string> EncodeAnswer(const Json& answer) {
  try {
    return util::JsonEncode(answer);
  } catch (const std::exception& e) {
    return Fail(Errorf(std::string("序列化数据错误,") + e.what()));
  }
}

}  // namespace core::auth
